// Splitting one inference command into fragments that several nodes work on in parallel, and
// merging their answers back into one response.
//
// LlamaJob::from_request checks an EXECUTE_TASK command and splits its input; fragment_to_command
// wraps a fragment in a "llama_fragment" command for a worker; FragmentResult::from_response reads
// a worker's answer; JobResult::from_fragments orders and merges the answers, and to_response
// answers the command that started the job. All operations work on values; sending and collecting
// is the caller's business.
//
// Text is split at byte offsets, but never inside a multi-byte UTF-8 character: a split point
// that falls inside one moves forward to the next character boundary, and every fragment holds at
// least one whole character. On ASCII text the offsets are exactly ceil(L / n)-byte chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"

namespace varnel {

struct LlamaFragment {
    std::string fragment_id;  // "{job_id}-frag-{fragment_index}"
    std::string job_id;
    std::string model_name;
    json::Value input_data;  // this fragment's part of the input
    json::Map params;        // copy of the job's params
    std::uint64_t fragment_index = 0;
    std::uint64_t total_fragments = 0;  // the requested count, also when fewer were made
    // The fragment's context window in the input (byte offsets for text, element indexes for
    // arrays; 0 to 0 for other inputs), end exclusive. For text it reaches half a chunk beyond
    // each side of the fragment, clipped to the text.
    std::uint64_t context_window_start = 0;
    std::uint64_t context_window_end = 0;
};

struct LlamaJob {
    std::string job_id;  // "job-{nanoseconds since the Unix epoch}"
    std::string model_name;
    json::Value input_data;
    std::vector<LlamaFragment> fragments;  // in index order
    json::Map params;                      // max_tokens, temperature, top_p, those present
    std::uint64_t num_fragments = 0;
    std::uint64_t created_at = 0;  // seconds since the Unix epoch

    // Checks `command` and splits its input_data into at most `num_fragments` fragments. Errors:
    // "Command is not EXECUTE_TASK", "Missing task_type parameter", "Task type must be
    // ai_inference or llama_inference, got: {}", "Missing model_name parameter", "Missing
    // input_data parameter".
    static std::expected<LlamaJob, std::string> from_request(const Command& command,
                                                             std::uint64_t num_fragments);

    // An EXECUTE_TASK command of task type "llama_fragment" from "coordinator" to `target_node`
    // carrying the fragment.
    Command fragment_to_command(const LlamaFragment& fragment, std::string_view target_node) const;
};

struct FragmentResult {
    std::string fragment_id;
    std::string job_id;
    std::string node_id;
    json::Value output;
    std::uint64_t fragment_index = 0;
    double processing_time_ms = 0.0;
    std::uint32_t tokens_generated = 0;

    // Reads a worker's response. Errors: "Response missing result", "Missing job_id in result",
    // "Missing fragment_index in result", "Missing output in result".
    static std::expected<FragmentResult, std::string> from_response(const CommandResponse& response,
                                                                    std::string fragment_id,
                                                                    std::string node_id);
};

struct JobResult {
    std::string job_id;
    std::string output;                     // the text outputs, concatenated in index order
    std::vector<FragmentResult> fragments;  // sorted by fragment_index (stable)
    double total_processing_time_ms = 0.0;
    std::uint32_t total_tokens = 0;  // wraps on overflow
    std::uint64_t completed_at = 0;

    static JobResult from_fragments(std::string job_id, std::vector<FragmentResult> fragments);

    // A success response to `command` with output, total_tokens, total_processing_time_ms,
    // fragments_processed and job_id; sent from the command's addressee, or "coordinator".
    CommandResponse to_response(const Command& command) const;
};

// A rough token count: one per four bytes, a remainder counting as one more.
std::uint32_t estimate_tokens(std::string_view text);

}  // namespace varnel

#include "varnel/llama_fragment_processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

bool is_unsigned_integer(const json::Value& value) {
    return json::number_kind(value) == json::NumberKind::NonNegativeInteger;
}

// ceil(length / count) in double precision, as an unsigned count.
std::uint64_t chunk_size(std::uint64_t length, std::uint64_t count) {
    return static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(length) / static_cast<double>(count)));
}

struct Piece {
    json::Value input;
    std::uint64_t window_start = 0;
    std::uint64_t window_end = 0;
};

std::vector<Piece> split_text(const std::string& text, std::uint64_t count) {
    std::vector<Piece> pieces;
    const std::uint64_t length = text.size();
    const std::uint64_t chunk = chunk_size(length, count);
    const std::uint64_t half = chunk / 2;
    std::uint64_t previous_end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Split points move forward to the next character boundary; a fragment starts where the
        // previous one ended and holds at least one whole character.
        const std::uint64_t start =
            std::max<std::uint64_t>(utf8::boundary_at_or_after(text, i * chunk), previous_end);
        if (start >= length) break;
        const std::uint64_t end = utf8::boundary_at_or_after(
            text, std::max(std::min(i * chunk + chunk, length), start + 1));
        previous_end = end;
        pieces.push_back(Piece{
            .input = text.substr(start, end - start),
            .window_start = utf8::boundary_at_or_before(text, start - std::min(start, half)),
            .window_end = utf8::boundary_at_or_after(text, std::min(end + half, length)),
        });
    }
    return pieces;
}

std::vector<Piece> split_array(const json::Value& array, std::uint64_t count) {
    std::vector<Piece> pieces;
    const std::uint64_t length = array.size();
    const std::uint64_t chunk = chunk_size(length, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t start = i * chunk;
        if (start >= length) break;
        const std::uint64_t end = std::min(start + chunk, length);
        json::Value part = json::Value::array();
        for (std::uint64_t at = start; at < end; ++at) part.push_back(array[at]);
        pieces.push_back(Piece{.input = std::move(part), .window_start = start, .window_end = end});
    }
    return pieces;
}

std::vector<Piece> split(const json::Value& input, std::uint64_t count) {
    if (count == 0) return {};
    if (input.is_string()) return split_text(input.get_ref<const std::string&>(), count);
    if (input.is_array()) return split_array(input, count);
    return std::vector<Piece>(count, Piece{.input = input});
}

}  // namespace

std::expected<LlamaJob, std::string> LlamaJob::from_request(const Command& command,
                                                            std::uint64_t num_fragments) {
    const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (command.command != "EXECUTE_TASK") return fail("Command is not EXECUTE_TASK");
    const json::Value* task_type = json::find(command.params, "task_type");
    if (task_type == nullptr || !task_type->is_string()) return fail("Missing task_type parameter");
    const auto& task = task_type->get_ref<const std::string&>();
    if (task != "llama_inference" && task != "ai_inference") {
        return fail(
            fmt::format("Task type must be ai_inference or llama_inference, got: {}", task));
    }
    const json::Value* model_name = json::find(command.params, "model_name");
    if (model_name == nullptr || !model_name->is_string()) {
        return fail("Missing model_name parameter");
    }
    const json::Value* input_data = json::find(command.params, "input_data");
    if (input_data == nullptr) return fail("Missing input_data parameter");

    LlamaJob job;
    for (const char* key : {"max_tokens", "temperature", "top_p"}) {
        if (const json::Value* value = json::find(command.params, key))
            job.params.emplace(key, *value);
    }
    job.job_id = fmt::format("job-{}", unix_nanos_now());
    job.created_at = unix_seconds_now();
    job.model_name = model_name->get<std::string>();
    job.input_data = *input_data;
    job.num_fragments = num_fragments;

    std::vector<Piece> pieces = split(job.input_data, num_fragments);
    job.fragments.reserve(pieces.size());
    for (std::uint64_t i = 0; i < pieces.size(); ++i) {
        job.fragments.push_back(LlamaFragment{
            .fragment_id = fmt::format("{}-frag-{}", job.job_id, i),
            .job_id = job.job_id,
            .model_name = job.model_name,
            .input_data = std::move(pieces[i].input),
            .params = job.params,
            .fragment_index = i,
            .total_fragments = num_fragments,
            .context_window_start = pieces[i].window_start,
            .context_window_end = pieces[i].window_end,
        });
    }
    return job;
}

Command LlamaJob::fragment_to_command(const LlamaFragment& fragment,
                                      std::string_view target_node) const {
    Command command;
    command.command = "EXECUTE_TASK";
    command.request_id = fmt::format("req-{}-{}", fragment.job_id, fragment.fragment_index);
    command.from = "coordinator";
    command.to = std::string(target_node);
    command.timestamp = unix_seconds_now();
    command.params = {
        {"task_type", "llama_fragment"},
        {"job_id", fragment.job_id},
        {"fragment_id", fragment.fragment_id},
        {"model_name", fragment.model_name},
        {"fragment_index", fragment.fragment_index},
        {"total_fragments", fragment.total_fragments},
        {"context_window_start", fragment.context_window_start},
        {"context_window_end", fragment.context_window_end},
        {"input_data", fragment.input_data},
    };
    // The fragment's own parameters come last and win over a key of the same name.
    for (const auto& [key, value] : fragment.params) command.params.insert_or_assign(key, value);
    return command;
}

std::expected<FragmentResult, std::string> FragmentResult::from_response(
    const CommandResponse& response, std::string fragment_id, std::string node_id) {
    const auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
    if (!response.result) return fail("Response missing result");
    const json::Map& result = *response.result;
    const json::Value* job_id = json::find(result, "job_id");
    if (job_id == nullptr || !job_id->is_string()) return fail("Missing job_id in result");
    const json::Value* index = json::find(result, "fragment_index");
    if (index == nullptr || !is_unsigned_integer(*index)) {
        return fail("Missing fragment_index in result");
    }
    const json::Value* output = json::find(result, "output");
    if (output == nullptr) return fail("Missing output in result");

    FragmentResult fragment;
    fragment.fragment_id = std::move(fragment_id);
    fragment.node_id = std::move(node_id);
    fragment.job_id = job_id->get<std::string>();
    fragment.fragment_index = index->get<std::uint64_t>();
    fragment.output = *output;
    if (const json::Value* tokens = json::find(result, "tokens_generated");
        tokens != nullptr && is_unsigned_integer(*tokens)) {
        fragment.tokens_generated = static_cast<std::uint32_t>(tokens->get<std::uint64_t>());
    }
    if (const json::Value* time = json::find(result, "processing_time_ms");
        time != nullptr && time->is_number()) {
        fragment.processing_time_ms = time->get<double>();
    }
    return fragment;
}

JobResult JobResult::from_fragments(std::string job_id, std::vector<FragmentResult> fragments) {
    std::stable_sort(fragments.begin(), fragments.end(), [](const auto& a, const auto& b) {
        return a.fragment_index < b.fragment_index;
    });
    JobResult merged;
    merged.job_id = std::move(job_id);
    for (const FragmentResult& fragment : fragments) {
        if (fragment.output.is_string()) {
            merged.output += fragment.output.get_ref<const std::string&>();
        }
        merged.total_tokens += fragment.tokens_generated;  // unsigned: wraps on overflow
        merged.total_processing_time_ms += fragment.processing_time_ms;
    }
    merged.fragments = std::move(fragments);
    merged.completed_at = unix_seconds_now();
    return merged;
}

CommandResponse JobResult::to_response(const Command& command) const {
    json::Map result = {
        {"output", output},
        {"total_tokens", total_tokens},
        {"total_processing_time_ms", total_processing_time_ms},
        {"fragments_processed", static_cast<std::uint64_t>(fragments.size())},
        {"job_id", job_id},
    };
    return CommandResponse::make_success(command.command, command.request_id,
                                         command.to.value_or("coordinator"), command.from,
                                         std::move(result));
}

std::uint32_t estimate_tokens(std::string_view text) {
    const float estimate = std::ceil(static_cast<float>(text.size()) * 0.25f);
    constexpr float limit = static_cast<float>(std::numeric_limits<std::uint32_t>::max());
    if (estimate >= limit) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(estimate);
}

}  // namespace varnel

// The steps around one local text generation: reading an "ai_inference" EXECUTE_TASK command into
// an AIInferenceRequest, validating it, finding the GGUF model file, and building the response
// that carries the result or the error back to the sender. The generation itself is the caller's
// (see llama_cpp_runner.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"

namespace varnel {

struct AIInferenceRequest {
    std::string model_name;
    std::optional<std::string> model_path;
    json::Value input_data;  // any JSON value, null included
    // Optional parameters of another JSON type than these are taken as absent. Integers above
    // 32 bits keep their low 32 bits.
    std::optional<std::uint32_t> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<bool> stream;
    std::optional<std::string> priority;
    std::optional<std::uint32_t> timeout_seconds;

    // Errors, the first that applies: "Command is not EXECUTE_TASK", "Missing task_type
    // parameter", "Task type is not ai_inference, got: {}", "Missing model_name parameter",
    // "Missing input_data parameter". The command's common fields are not examined.
    static std::expected<AIInferenceRequest, std::string> from_command(const Command& command);

    // Errors: "Model name cannot be empty", "Input data cannot be empty", "Input data array
    // cannot be empty", "Temperature must be between 0.0 and 2.0", "top_p must be between 0.0
    // and 1.0" (bounds accepted).
    std::expected<void, std::string> validate() const;
};

// What an "ai_inference" EXECUTE_TASK command asks for.
struct AiInferenceParams {
    std::string model_name;
    std::optional<std::string> model_path;
    std::string prompt;
    std::optional<std::uint32_t> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::uint32_t> timeout_seconds;
};

// The EXECUTE_TASK command from `from` to `to` with task_type "ai_inference", the prompt as
// input_data, and the parameters that are set (the reading side is
// AIInferenceRequest::from_command).
Command make_ai_inference_command(std::string from, std::optional<std::string> to,
                                  const AiInferenceParams& params);

// The first of these that exists (file or directory, links followed): model_path; the value of
// LLAMA_GGUF_PATH; model_name itself when it holds a slash or backslash or ends in ".gguf" (any
// case); "models_cache/{model_name}.gguf"; "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf";
// "models_cache/shards/shard-0.gguf". Nothing when none does. Relative paths are taken from the
// working directory.
std::optional<std::filesystem::path> resolve_model_path(const AIInferenceRequest& request);

// A success response to `command` whose result holds the keys "output", "tokens_used", "model"
// and "latency_ms" of `result`, those present (nothing when `result` is not an object). It is
// sent from the command's addressee ("unknown" when it has none) to the command's sender.
CommandResponse create_ai_inference_response(const Command& command, const json::Value& result);

// An error response to `command` with `error`, addressed as create_ai_inference_response does.
CommandResponse create_ai_inference_error_response(const Command& command, std::string error);

}  // namespace varnel

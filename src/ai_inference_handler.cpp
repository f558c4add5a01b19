#include "varnel/ai_inference_handler.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "varnel/env.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> result_keys = {"output", "tokens_used", "model",
                                                         "latency_ms"};

// The low 32 bits of a non-negative integer parameter; nothing for any other value.
std::optional<std::uint32_t> low_u32(const json::Value* value) {
    if (value == nullptr || json::number_kind(*value) != json::NumberKind::NonNegativeInteger) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::optional<double> number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool ends_with_gguf(std::string_view name) {
    constexpr std::string_view suffix = ".gguf";
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string sender_of_reply(const Command& command) {
    return command.to.value_or("unknown");
}

}  // namespace

std::expected<AIInferenceRequest, std::string> AIInferenceRequest::from_command(
    const Command& command) {
    const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    if (command.command != "EXECUTE_TASK") return fail("Command is not EXECUTE_TASK");
    const auto task_type = text(json::find(command.params, "task_type"));
    if (!task_type) return fail("Missing task_type parameter");
    if (*task_type != "ai_inference") {
        return fail(fmt::format("Task type is not ai_inference, got: {}", *task_type));
    }
    auto model_name = text(json::find(command.params, "model_name"));
    if (!model_name) return fail("Missing model_name parameter");
    const json::Value* input_data = json::find(command.params, "input_data");
    if (input_data == nullptr) return fail("Missing input_data parameter");

    const json::Value* stream = json::find(command.params, "stream");
    return AIInferenceRequest{
        .model_name = std::move(*model_name),
        .model_path = text(json::find(command.params, "model_path")),
        .input_data = *input_data,
        .max_tokens = low_u32(json::find(command.params, "max_tokens")),
        .temperature = number(json::find(command.params, "temperature")),
        .top_p = number(json::find(command.params, "top_p")),
        .stream = stream != nullptr && stream->is_boolean() ? std::optional(stream->get<bool>())
                                                            : std::nullopt,
        .priority = text(json::find(command.params, "priority")),
        .timeout_seconds = low_u32(json::find(command.params, "timeout_seconds")),
    };
}

std::expected<void, std::string> AIInferenceRequest::validate() const {
    const auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
    if (model_name.empty()) return fail("Model name cannot be empty");
    if (input_data.is_string() && input_data.get_ref<const std::string&>().empty()) {
        return fail("Input data cannot be empty");
    }
    if (input_data.is_array() && input_data.empty())
        return fail("Input data array cannot be empty");
    if (temperature && !(*temperature >= 0.0 && *temperature <= 2.0)) {
        return fail("Temperature must be between 0.0 and 2.0");
    }
    if (top_p && !(*top_p >= 0.0 && *top_p <= 1.0))
        return fail("top_p must be between 0.0 and 1.0");
    return {};
}

std::optional<fs::path> resolve_model_path(const AIInferenceRequest& request) {
    std::vector<fs::path> candidates;
    if (request.model_path) candidates.emplace_back(*request.model_path);
    if (auto from_env = env_text("LLAMA_GGUF_PATH")) candidates.emplace_back(*from_env);
    const std::string& name = request.model_name;
    if (name.find_first_of("/\\") != std::string::npos || ends_with_gguf(name)) {
        candidates.emplace_back(name);
    }
    candidates.emplace_back(fmt::format("models_cache/{}.gguf", name));
    candidates.emplace_back("models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf");
    candidates.emplace_back("models_cache/shards/shard-0.gguf");
    for (fs::path& candidate : candidates) {
        if (path_exists(candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

CommandResponse create_ai_inference_response(const Command& command, const json::Value& result) {
    json::Map kept;
    if (result.is_object()) {
        for (const std::string_view key : result_keys) {
            if (const auto found = result.find(key); found != result.end()) {
                kept.emplace(key, *found);
            }
        }
    }
    return CommandResponse::make_success(command.command, command.request_id,
                                         sender_of_reply(command), command.from, std::move(kept));
}

CommandResponse create_ai_inference_error_response(const Command& command, std::string error) {
    return CommandResponse::make_error(command.command, command.request_id,
                                       sender_of_reply(command), command.from, std::move(error));
}

Command make_ai_inference_command(std::string from, std::optional<std::string> to,
                                  const AiInferenceParams& params) {
    Command command =
        Command::create(std::string(commands::execute_task), std::move(from), std::move(to))
            .with_param("task_type", "ai_inference")
            .with_param("model_name", params.model_name)
            .with_param("input_data", params.prompt);
    if (params.model_path) command.with_param("model_path", *params.model_path);
    if (params.max_tokens) command.with_param("max_tokens", *params.max_tokens);
    if (params.temperature) command.with_param("temperature", *params.temperature);
    if (params.top_p) command.with_param("top_p", *params.top_p);
    if (params.timeout_seconds) command.with_param("timeout_seconds", *params.timeout_seconds);
    return command;
}

}  // namespace varnel

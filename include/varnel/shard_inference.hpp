// How the shard node turns an inference command into one run of llama-cli: which model file a
// request may use, how long the run may take, and the prompt the input becomes.
//
// A peer's `model_path` is outside input naming a file on this machine, so it is used only
// when it names a regular file inside one of the node's own directories (its shards directory
// and its model cache), judged after `..` and symbolic links are resolved. The same holds for
// whatever else the request makes resolve_model_path choose (a model name written as a path);
// only the node's own LLAMA_GGUF_PATH is taken as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "varnel/ai_inference_handler.hpp"
#include "varnel/json.hpp"
#include "varnel/shard_error.hpp"

namespace varnel::shard_listener {

// True when `path` names a regular file (links followed) whose resolved path lies inside one of
// `directories` (each resolved too; a directory that does not exist holds nothing).
bool is_file_inside(const std::filesystem::path& path,
                    std::span<const std::filesystem::path> directories);

// The model file `request` may run on: the one resolve_model_path finds, else `own_shard_file`
// (the shard file the node serves, when it has one), so that a request naming no model file the
// node has (as the gateway's do, or the dialer's default path) runs the node's own shard.
// Errors: ModelPathOutside when the request's model_path names something outside them
// (nothing else is tried then; a path that names nothing is passed over), NoModelFile, and
// ModelFileOutside when the file found lies outside them.
std::expected<std::filesystem::path, ShardError> choose_model_file(
    const AIInferenceRequest& request, std::span<const std::filesystem::path> allowed,
    const std::optional<std::filesystem::path>& own_shard_file = std::nullopt);

// The run's time limit: the request's timeout_seconds within 1 to max_inference_seconds, or
// default_inference_seconds when it names none.
std::chrono::seconds inference_time_limit(std::optional<std::uint32_t> timeout_seconds);

// The prompt of an input: a text as it is, any other value as its compact JSON text.
std::string prompt_text(const json::Value& input);

}  // namespace varnel::shard_listener

/*
 * Picks the model file an inference request may use, bounds its time limit and turns its input
 * into prompt text. choose_model_file puts both the path a request names and the file finally
 * chosen through is_file_inside, which resolves links before comparing directories; the final
 * check is skipped only for the file set in LLAMA_GGUF_PATH.
 */
#include "varnel/shard_inference.hpp"

#include <algorithm>
#include <system_error>

#include "varnel/env.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::shard_listener {
namespace fs = std::filesystem;

namespace {

// `inner` lies below `outer` (both resolved, absolute).
bool below(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components: /a/shards2/x is not below /a/shards, and a directory is not
    // below itself.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() && i != inner.end();
}

}  // namespace

bool is_file_inside(const fs::path& path, std::span<const fs::path> directories) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return false;
    return std::ranges::any_of(directories, [&](const fs::path& directory) {
        std::error_code dir_error;
        const fs::path dir = fs::canonical(directory, dir_error);
        // An allowed directory that cannot be resolved matches nothing.
        return !dir_error && below(resolved, dir);
    });
}

std::expected<fs::path, ShardError> choose_model_file(
    const AIInferenceRequest& request, std::span<const fs::path> allowed,
    const std::optional<fs::path>& own_shard_file) {
    // A path that names nothing here is passed over, as resolve_model_path passes it over; one
    // that names something outside the node's directories is refused.
    std::error_code missing;
    if (request.model_path && fs::exists(*request.model_path, missing) &&
        !is_file_inside(*request.model_path, allowed)) {
        return std::unexpected(shard_errors::ModelPathOutside{*request.model_path});
    }
    auto chosen = resolve_model_path(request);
    if (!chosen && own_shard_file && is_file_inside(*own_shard_file, allowed)) {
        chosen = own_shard_file;
    }
    if (!chosen) {
        return std::unexpected(shard_errors::NoModelFile{request.model_name});
    }
    // The node's own setting is trusted as it stands.
    if (const auto own = env_text("LLAMA_GGUF_PATH"); own && fs::path(*own) == *chosen) {
        return *chosen;
    }
    // Needed although the request's own path was checked above: the chosen file need not be the
    // one it named.
    if (!is_file_inside(*chosen, allowed)) {
        return std::unexpected(shard_errors::ModelFileOutside{*chosen});
    }
    return *chosen;
}

std::chrono::seconds inference_time_limit(std::optional<std::uint32_t> timeout_seconds) {
    if (!timeout_seconds) return std::chrono::seconds(default_inference_seconds);
    // A request for 0 becomes 1 s, and one above max_inference_seconds becomes that maximum.
    return std::chrono::seconds(
        std::clamp<std::uint32_t>(*timeout_seconds, 1, max_inference_seconds));
}

std::string prompt_text(const json::Value& input) {
    if (input.is_string()) return input.get<std::string>();
    // Gives compact JSON; invalid UTF-8 is replaced, where the default handler would throw.
    return input.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace varnel::shard_listener

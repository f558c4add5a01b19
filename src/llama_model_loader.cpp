#include "varnel/llama_model_loader.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "varnel/child_process.hpp"
#include "varnel/env.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
    if (auto value = env_text(name)) return fs::path(*value);
    return std::nullopt;
}

std::string remote_source(const ScpConfig& config, std::string_view name) {
    std::string source = config.user.empty() ? config.host : config.user + "@" + config.host;
    source += ':';
    if (!config.remote_path.empty()) {
        source += config.remote_path;
        if (!config.remote_path.ends_with('/')) source += '/';
    }
    source += name;
    return source;
}

// A new, empty file in `directory` with a name no shard file has (it starts with a dot and ends
// in a random suffix), created exclusively so nothing else can be there under that name.
std::expected<fs::path, std::error_code> create_temporary_file(const fs::path& directory,
                                                               std::string_view name) {
    std::string pattern = (directory / fmt::format(".{}.part-XXXXXX", name)).native();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    ::close(fd);
    return fs::path(pattern);
}

}  // namespace

ScpConfig ScpConfig::defaults() {
    ScpConfig config;
    config.host = env_text("SHARD_STORE_HOST").value_or("");
    config.user = env_text("SHARD_STORE_USER").value_or("");
    config.ssh_key_path = env_path("SSH_KEY_PATH");
    config.known_hosts_path = env_path("SHARD_STORE_KNOWN_HOSTS");
    return config;
}

ScpConfig ScpConfig::with_ssh_key(std::string host, std::string user, fs::path key) {
    ScpConfig config;
    config.host = std::move(host);
    config.user = std::move(user);
    config.ssh_key_path = std::move(key);
    return config;
}

ScpConfig ScpConfig::with_password(std::string host, std::string user, std::string password) {
    ScpConfig config;
    config.host = std::move(host);
    config.user = std::move(user);
    config.password = std::move(password);
    return config;
}

ScpConfig ScpConfig::with_remote_path(std::string path) && {
    remote_path = std::move(path);
    return std::move(*this);
}

ScpConfig ScpConfig::with_cache_dir(fs::path path) && {
    cache_dir = std::move(path);
    return std::move(*this);
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

LlamaModelManager LlamaModelManager::create(ScpConfig config) {
    std::error_code ignored;
    fs::create_directories(config.cache_dir, ignored);
    return LlamaModelManager(std::move(config));
}

bool LlamaModelManager::is_shard_cached(std::string_view name) const {
    if (!is_plain_file_name(name)) return false;
    std::error_code error;
    static_cast<void>(fs::status(config_.cache_dir / name, error));
    return !error;
}

std::vector<std::string> LlamaModelManager::build_ssh_args() const {
    std::vector<std::string> args = {"-P", fmt::format("{}", config_.port)};
    if (config_.ssh_key_path) {
        args.push_back("-i");
        args.push_back(utf8::decode_lossy(config_.ssh_key_path->native()));
    }
    args.push_back("-o");
    args.push_back("BatchMode=yes");
    if (config_.known_hosts_path) {
        // Quoted, so a path with spaces stays one value of the option.
        args.push_back("-o");
        args.push_back(fmt::format("UserKnownHostsFile=\"{}\"",
                                   utf8::decode_lossy(config_.known_hosts_path->native())));
    }
    return args;
}

std::expected<fs::path, std::string> LlamaModelManager::fetch_shard(std::string_view name) {
    if (!is_plain_file_name(name)) {
        return std::unexpected(
            fmt::format("Invalid shard file name: {}", utf8::decode_lossy(name)));
    }
    if (config_.host.empty()) return std::unexpected(std::string("No shard host configured"));
    std::error_code error;
    fs::create_directories(config_.cache_dir, error);
    if (error) {
        return std::unexpected(fmt::format("Cannot create cache directory {}: {}",
                                           utf8::decode_lossy(config_.cache_dir.native()),
                                           error.message()));
    }
    const auto scp = find_on_path("scp");
    if (!scp) return std::unexpected(std::string("scp client not found"));
    auto temporary = create_temporary_file(config_.cache_dir, name);
    if (!temporary) {
        return std::unexpected(
            fmt::format("Cannot store shard {}: {}", name, temporary.error().message()));
    }
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(*temporary, ignored);
    };

    const std::string source = remote_source(config_, name);
    std::vector<std::string> args = build_ssh_args();
    // "--" ends the options, so a host or path that starts with '-' is never read as one.
    args.insert(args.end(), {"--", source, temporary->native()});
    const auto run = run_child(*scp, args);
    if (!run) {
        discard();
        return std::unexpected(fmt::format("Failed to run scp: {}", run.error().code.message()));
    }
    if (!run->succeeded()) {
        discard();
        const std::string errors = utf8::decode_lossy(run->stderr_data);
        return std::unexpected(fmt::format("scp failed: {}", utf8::trim(errors)));
    }

    const fs::path target = config_.cache_dir / name;
    fs::rename(*temporary, target, error);
    if (error) {
        discard();
        return std::unexpected(fmt::format("Cannot store shard {}: {}", name, error.message()));
    }
    const auto size = fs::file_size(target, error);
    shards_[std::string(name)] = ModelShard{
        .name = std::string(name),
        .remote_source = source,
        .size_bytes = error ? 0 : size,
        .fetched_at = unix_seconds_now(),
    };
    return target;
}

LlamaModelManager create_model_manager() {
    return LlamaModelManager::create(ScpConfig::defaults());
}

}  // namespace varnel

// The local shard cache and the copying of missing shard files from a remote storage host with
// the `scp` client.
//
// ScpConfig says where the remote copies live, how to authenticate and where the cache is.
// LlamaModelManager owns a configuration, keeps the cache directory, answers whether a shard file
// is cached, builds the option list for `scp`, and fetches a shard into the cache.
//
// Names: the system's `new` is `create` here, `default` is `defaults`, and the chained setters of
// `remote_path` and `cache_dir` are `with_remote_path` and `with_cache_dir`.
//
// No host, account or password is built in. The defaults take the host from SHARD_STORE_HOST, the
// account from SHARD_STORE_USER (both empty when unset), the key file from SSH_KEY_PATH and an
// own known-hosts file from SHARD_STORE_KNOWN_HOSTS. The client runs in batch mode and never
// prompts, so a password cannot be typed in: key authentication is the way. A configured password
// is never put on a command line or into a log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

struct ScpConfig {
    std::string host;                                    // default: SHARD_STORE_HOST or empty
    std::string user;                                    // default: SHARD_STORE_USER or empty
    std::string remote_path = ".";                       // directory of the shard files there
    std::filesystem::path cache_dir = "./models_cache";  // local cache directory
    std::optional<std::string> password;                 // default: none
    std::optional<std::filesystem::path> ssh_key_path;   // default: SSH_KEY_PATH or none
    std::uint16_t port = 22;
    // The known-hosts file the client checks the host's key against instead of the user's own;
    // default: SHARD_STORE_KNOWN_HOSTS or none (the user's file).
    std::optional<std::filesystem::path> known_hosts_path;

    static ScpConfig defaults();
    // Host, user and key file; remote path ".", cache "./models_cache", no password, port 22.
    static ScpConfig with_ssh_key(std::string host, std::string user, std::filesystem::path key);
    // Host, user and password; remote path ".", cache "./models_cache", no key file, port 22.
    static ScpConfig with_password(std::string host, std::string user, std::string password);

    ScpConfig with_remote_path(std::string path) &&;
    ScpConfig with_cache_dir(std::filesystem::path path) &&;
};

// A shard file the manager has fetched into its cache.
struct ModelShard {
    std::string name;           // the plain file name, also the key of the manager's map
    std::string remote_source;  // "[user@]host:remote_path/name" it was copied from
    std::uint64_t size_bytes = 0;
    std::uint64_t fetched_at = 0;  // seconds since the Unix epoch
};

// True when `name` can only name an entry directly inside a directory: not empty, not "." or
// "..", no '/' or '\\', no NUL.
bool is_plain_file_name(std::string_view name);

class LlamaModelManager {
  public:
    // Creates the cache directory and its missing parents; a failure is not reported (lookups
    // then find nothing).
    static LlamaModelManager create(ScpConfig config);

    const std::filesystem::path& cache_dir() const { return config_.cache_dir; }
    const ScpConfig& config() const { return config_; }
    const std::map<std::string, ModelShard>& shards() const { return shards_; }

    // True when an entry named `name` exists in the cache directory (links followed); always
    // false for a name that is not a plain file name.
    bool is_shard_cached(std::string_view name) const;

    // The options for `scp`: "-P" PORT, then "-i" KEY when a key file is set, then "-o"
    // "BatchMode=yes", then "-o" "UserKnownHostsFile=FILE" when a known-hosts file is set. Host-key
    // checking is never switched off and the password is never among them.
    std::vector<std::string> build_ssh_args() const;

    // Copies the shard file `name` from "[user@]host:remote_path/name" into the cache directory:
    // into a temporary file there first, renamed into place only when the copy is complete, so a
    // failed or interrupted copy never leaves a partial file under the shard's name. Returns the
    // cached file's path. Errors: "Invalid shard file name: {}", "No shard host configured",
    // "Cannot create cache directory {}: {}", "scp client not found", "Failed to run scp: {}",
    // "scp failed: {}" (its standard error), "Cannot store shard {}: {}". Blocks until the copy
    // has ended; run it on a thread pool.
    std::expected<std::filesystem::path, std::string> fetch_shard(std::string_view name);

  private:
    explicit LlamaModelManager(ScpConfig config) : config_(std::move(config)) {}

    ScpConfig config_;
    std::map<std::string, ModelShard> shards_;
};

// A manager over ScpConfig::defaults().
LlamaModelManager create_model_manager();

}  // namespace varnel

/*
 * Checks how the scp settings are built, how they become scp options, and how the manager creates
 * its cache, answers lookups in it and fetches shards into it. The earlier tests need only
 * environment variables and a temporary directory. The last one starts a real sshd through
 * SshServer, points a configuration at it and runs one fetch per table row, so the copied bytes,
 * the error texts, the cache contents and the remaining child processes are all real results.
 * SshServer must report ready before a fetch is tried, and its port and keys feed every
 * configuration used there.
 */
#include "varnel/llama_model_loader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "varnel/child_process.hpp"

extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using Args = std::vector<std::string>;

TEST(ScpConfig, ConstructorsAndChaining) {
    // The four variables are cleared first, so values from the developer's own shell cannot reach
    // the defaults checked below.
    ScopedEnv key("SSH_KEY_PATH", std::nullopt);
    ScopedEnv host("SHARD_STORE_HOST", std::nullopt);
    ScopedEnv user("SHARD_STORE_USER", std::nullopt);
    ScopedEnv known("SHARD_STORE_KNOWN_HOSTS", std::nullopt);

    const ScpConfig unset = ScpConfig::defaults();
    EXPECT_EQ(unset.host, "");
    EXPECT_EQ(unset.user, "");
    EXPECT_EQ(unset.remote_path, ".");
    EXPECT_EQ(unset.cache_dir, "./models_cache");
    EXPECT_EQ(unset.password, std::nullopt);
    EXPECT_EQ(unset.ssh_key_path, std::nullopt);
    EXPECT_EQ(unset.port, 22);

    {
        // These overrides live only to the end of the inner block, which keeps them away from the
        // checks after it.
        ScopedEnv set_key("SSH_KEY_PATH", "/keys/id_ed25519");
        ScopedEnv set_host("SHARD_STORE_HOST", "store.example");
        ScopedEnv set_user("SHARD_STORE_USER", "shards");
        const ScpConfig from_env = ScpConfig::defaults();
        EXPECT_EQ(from_env.host, "store.example");
        EXPECT_EQ(from_env.user, "shards");
        EXPECT_EQ(from_env.ssh_key_path, fs::path("/keys/id_ed25519"));
    }

    // Each named constructor fills one credential and leaves the other empty; the chained setter
    // changes one field and the rest keep their defaults, such as port 22.
    const ScpConfig keyed = ScpConfig::with_ssh_key("h", "u", "/k").with_remote_path("/srv");
    EXPECT_EQ(keyed.host, "h");
    EXPECT_EQ(keyed.user, "u");
    EXPECT_EQ(keyed.ssh_key_path, fs::path("/k"));
    EXPECT_EQ(keyed.password, std::nullopt);
    EXPECT_EQ(keyed.remote_path, "/srv");
    EXPECT_EQ(keyed.cache_dir, "./models_cache");
    EXPECT_EQ(keyed.port, 22);

    const ScpConfig password = ScpConfig::with_password("h", "u", "secret").with_cache_dir("/c");
    EXPECT_EQ(password.cache_dir, "/c");
    EXPECT_EQ(password.password, "secret");
    EXPECT_EQ(password.ssh_key_path, std::nullopt);
    EXPECT_EQ(password.remote_path, ".");
}

TEST(LlamaModelManager, BuildsScpOptions) {
    ScopedEnv key("SSH_KEY_PATH", std::nullopt);
    ScopedEnv known("SHARD_STORE_KNOWN_HOSTS", std::nullopt);
    TempDir dir;
    // Creating a manager also creates its cache directory, so each configuration is redirected
    // into the temporary directory; otherwise the default ./models_cache would appear in the
    // working directory.
    const auto in_cache = [&](ScpConfig config) {
        return std::move(config).with_cache_dir(dir.path() / "cache");
    };
    ScpConfig with_port = ScpConfig::with_ssh_key("h", "u", "/keys/id");
    with_port.port = 2222;
    ScpConfig known_hosts = ScpConfig::with_password("h", "u", "secret");
    // The space is deliberate: ssh splits the value of UserKnownHostsFile at blanks, so the
    // expected option carries quotes around the path.
    known_hosts.known_hosts_path = "/etc/cluster hosts";
    // Each row lists the exact options in order. BatchMode=yes appears in all of them because it
    // stops ssh from prompting, which would leave an unattended fetch waiting. The password stays
    // out because other processes can read a command line.
    const struct {
        const char* name;
        ScpConfig config;
        Args expected;
    } cases[] = {
        {"defaults", ScpConfig::defaults(), {"-P", "22", "-o", "BatchMode=yes"}},
        {"key and port", with_port, {"-P", "2222", "-i", "/keys/id", "-o", "BatchMode=yes"}},
        {"password never listed",
         ScpConfig::with_password("h", "u", "secret"),
         {"-P", "22", "-o", "BatchMode=yes"}},
        {"own known-hosts file",
         known_hosts,
         {"-P", "22", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=\"/etc/cluster hosts\""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LlamaModelManager::create(in_cache(c.config)).build_ssh_args(), c.expected)
            << c.name;
    }
}

TEST(LlamaModelManager, CreatesTheCacheAndAnswersLookups) {
    TempDir dir;
    // The parent is missing too, so creation has to make the whole chain of directories and not
    // just the last one.
    const fs::path cache = dir.path() / "missing-parent" / "cache";
    const auto manager = LlamaModelManager::create(ScpConfig::defaults().with_cache_dir(cache));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(manager.cache_dir(), cache);
    // This map starts empty. The lookups below look at the disk instead, which is why they find
    // files that this manager never fetched.
    EXPECT_TRUE(manager.shards().empty());

    testing::write_file(cache / "shard-0.gguf", "GGUF");
    fs::create_directories(cache / "shard-dir");
    testing::write_file(dir.path() / "outside.gguf", "GGUF");
    testing::write_file(cache / "sub" / "shard-1.gguf", "GGUF");
    // Lookups follow links: this one leads to a real file and counts as cached, while the next one
    // leads nowhere and does not.
    fs::create_symlink(cache / "shard-0.gguf", cache / "link.gguf");
    fs::create_symlink(dir.path() / "nowhere", cache / "dangling.gguf");
    // Both sub/shard-1.gguf and ../outside.gguf exist on disk, so their false answers come from
    // the form of the name and not from a missing file. The absolute path matters because joining
    // a directory with an absolute path yields the absolute path alone, which here would reach an
    // existing file.
    const struct {
        std::string name;
        bool cached;
    } cases[] = {
        {"shard-0.gguf", true},
        {"shard-dir", true},  // a directory entry counts
        {"link.gguf", true},
        {"dangling.gguf", false},
        {"shard-9.gguf", false},
        {"sub/shard-1.gguf", false},
        {"../outside.gguf", false},
        {"..", false},
        {".", false},
        {"", false},
        {(dir.path() / "outside.gguf").string(), false},
        {"sub\\shard-1.gguf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(manager.is_shard_cached(c.name), c.cached) << c.name;
}

TEST(LlamaModelManager, CacheUnderAFileIsNoError) {
    TempDir dir;
    testing::write_file(dir.path() / "file");
    // A directory cannot be made below a regular file, yet creation still returns a manager, and
    // the lookup answers false instead of throwing.
    const auto manager =
        LlamaModelManager::create(ScpConfig::defaults().with_cache_dir(dir.path() / "file" / "c"));
    EXPECT_FALSE(manager.is_shard_cached("shard-0.gguf"));
}

// A real OpenSSH server on a loopback port, with its own host key, a user key allowed to log in
// as the current user, and a known-hosts file that holds the host key. Started by the test and
// stopped by its process id.
class SshServer {
  public:
    // The order matters: the keys must exist before the public halves are copied, the port must be
    // known before known_hosts and sshd_config name it, and the server starts last because it
    // reads those files.
    explicit SshServer(const fs::path& dir) : dir_(dir) {
        keygen(dir_ / "host_key");
        keygen(dir_ / "user_key");
        fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
        port_ = free_loopback_port();
        // OpenSSH looks up a host on a port other than 22 as [host]:port, so the entry needs the
        // brackets. The temporary stream closes at the end of the statement, which puts the text
        // on disk before anyone reads it.
        std::ofstream(dir_ / "known_hosts")
            << "[127.0.0.1]:" << port_ << " " << read(dir_ / "host_key.pub");
        testing::write_file(dir_ / "empty_known_hosts");
        // StrictModes is off so that the ownership and modes of the directories above
        // authorized_keys cannot make sshd refuse the key. The sftp subsystem is there for scp
        // clients that transfer over SFTP.
        std::ofstream(dir_ / "sshd_config")
            << "ListenAddress 127.0.0.1:" << port_ << "\n"
            << "HostKey " << (dir_ / "host_key").string() << "\n"
            << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
            << "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
            << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
            << "PermitRootLogin prohibit-password\n"
            << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
        // Running as root, sshd wants its privilege-separation directory, which the system's
        // service manager would otherwise create.
        if (::geteuid() == 0) fs::create_directories("/run/sshd");
        start();
    }
    ~SshServer() {
        // The guard matters because kill with -1 signals every process the user may signal.
        // Waiting afterwards reaps the server, so no zombie is left for later tests.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and reap the same process id a second time.
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    fs::path user_key() const { return dir_ / "user_key"; }
    fs::path known_hosts() const { return dir_ / "known_hosts"; }
    fs::path empty_known_hosts() const { return dir_ / "empty_known_hosts"; }
    std::string log() const { return read(dir_ / "sshd.log"); }

  private:
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void keygen(const fs::path& key) {
        // The empty argument after -N sets an empty passphrase, so ssh-keygen asks nothing and the
        // key can be used without a prompt.
        const Args args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()};
        const auto run = run_child("/usr/bin/ssh-keygen", args);
        // ASSERT_TRUE returns from the function it stands in, so keygen has to return void; a
        // failure ends keygen but not the constructor.
        ASSERT_TRUE(run && run->succeeded()) << key;
    }
    static std::uint16_t free_loopback_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port asks the kernel to choose a free one, and getsockname then reads the
        // choice back. The socket is closed before returning so that sshd can bind the same port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
    static bool accepts_connections(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    // Option -D keeps sshd in the foreground, so pid_ stays the process that listens, and -e sends
    // its log to stderr. The program is named by its absolute path, which sshd demands because it
    // executes itself again.
    void start() {
        const std::string config = (dir_ / "sshd_config").string();
        const std::string log = (dir_ / "sshd.log").string();
        std::vector<std::string> text = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
        std::vector<char*> argv;
        // The pointers lead into the strings of text, which must therefore stay alive and
        // unchanged until the spawn call has returned.
        for (auto& t : text) argv.push_back(t.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // File actions run in the order they were added: stdout has to be the log file before
        // stderr is made a duplicate of it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error and leaves the process id unspecified on failure, so pid_
        // is reset to keep the destructor from signalling anything.
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // A listening port is the sign of readiness, tried about every 20 ms for at most 10
        // seconds. If time runs out, ready_ stays false but pid_ is kept, so the destructor still
        // stops the server.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            if (accepts_connections(port_)) {
                ready_ = true;
                return;
            }
            int status = 0;
            // sshd has already exited, for example over a rejected configuration, and this call
            // reaped it. Its id may be reused, so it is forgotten.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string current_user() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

TEST(LlamaModelManager, FetchesShardsFromARealSshServer) {
    TempDir dir;
    // Declared after dir, so it is destroyed first: the server stops before its directory goes
    // away.
    SshServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    const fs::path remote = dir.path() / "remote";
    // That is 3145745 bytes; the extra 17 keep the size off any round block boundary, so a lost
    // final partial block would show.
    const std::string shard_bytes(3 * 1024 * 1024 + 17, 'g');
    testing::write_file(remote / "shard-2.gguf", shard_bytes);
    testing::write_file(dir.path() / "cache" / "shard-old.gguf", "old");

    const auto config = [&](const fs::path& known_hosts) {
        ScpConfig c = ScpConfig::with_ssh_key("127.0.0.1", current_user(), server.user_key())
                          .with_remote_path(remote.string())
                          .with_cache_dir(dir.path() / "cache");
        c.port = server.port();
        c.known_hosts_path = known_hosts;
        return c;
    };
    ScpConfig no_host = config(server.known_hosts());
    no_host.host.clear();
    const struct {
        const char* name;
        ScpConfig config;
        std::string shard;
        std::string error_start;  // empty: the fetch succeeds
    } cases[] = {
        {"copies the file", config(server.known_hosts()), "shard-2.gguf", ""},
        {"missing remote file", config(server.known_hosts()), "shard-7.gguf", "scp failed: "},
        {"unknown host key", config(server.empty_known_hosts()), "shard-2.gguf",
         "scp failed: Host key verification failed."},
        {"not a plain name", config(server.known_hosts()), "../shard-2.gguf",
         "Invalid shard file name: ../shard-2.gguf"},
        {"no host", no_host, "shard-2.gguf", "No shard host configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row leaves this file in the cache, and the later rows expect it to be absent.
        // A new manager per row likewise starts with an empty shard map.
        fs::remove(dir.path() / "cache" / "shard-2.gguf");
        auto manager = LlamaModelManager::create(c.config);

        const auto fetched = manager.fetch_shard(c.shard);

        if (c.error_start.empty()) {
            ASSERT_TRUE(fetched.has_value()) << fetched.error() << "\n" << server.log();
            EXPECT_EQ(*fetched, dir.path() / "cache" / c.shard);
            std::ifstream in(*fetched, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), shard_bytes);
            EXPECT_TRUE(manager.is_shard_cached(c.shard));
            ASSERT_EQ(manager.shards().count(c.shard), 1u);
            EXPECT_EQ(manager.shards().at(c.shard).size_bytes, shard_bytes.size());
        } else {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_TRUE(fetched.error().starts_with(c.error_start)) << fetched.error();
            EXPECT_FALSE(manager.is_shard_cached(c.shard));
            EXPECT_TRUE(manager.shards().empty());
        }
        // Only the shard files themselves are in the cache: no temporary file is left behind.
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(dir.path() / "cache")) {
            entries.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order. Sorted, shard-2.gguf precedes shard-old.gguf
        // because digits sort before letters.
        std::sort(entries.begin(), entries.end());
        const Args expected =
            c.error_start.empty() ? Args{c.shard, "shard-old.gguf"} : Args{"shard-old.gguf"};
        EXPECT_EQ(entries, expected);
        // Only sshd may remain as a child, so every scp process must have been reaped, after
        // failures as well.
        EXPECT_EQ(testing::children_of_this_process(), std::vector<pid_t>{server.pid()});
    }
}

}  // namespace
}  // namespace varnel

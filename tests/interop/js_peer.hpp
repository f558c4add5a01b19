// A js-libp2p peer run as a child process (Node 22, a .mjs script of this directory): commands
// go to its stdin and events come from its stdout, one JSON object per line. The destructor
// ends the process it started (by its pid) and reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace varnel::interop {

class JsPeer {
public:
    explicit JsPeer(const std::string& script) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string path = std::string(VARNEL_INTEROP_DIR) + "/" + script;
        char* argv[] = {const_cast<char*>(VARNEL_NODE), const_cast<char*>(path.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, VARNEL_NODE, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        if (spawned != 0) throw std::runtime_error("cannot start " VARNEL_NODE);
    }

    ~JsPeer() {
        close(in_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;

    void send(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the js peer");
    }

    // The next event named `name` (events of other names are kept for later calls). Throws
    // when none comes within `timeout` or the peer exits.
    nlohmann::json wait_for(const std::string& name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == name) {
                    nlohmann::json event = std::move(*it);
                    events_.erase(it);
                    return event;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no '" + name + "' event from the js peer");
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the js peer exited waiting for '" + name + "'");
            buffer_.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
            }
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
};

}  // namespace varnel::interop

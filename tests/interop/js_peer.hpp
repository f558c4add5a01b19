// A js-libp2p peer run as a child process (Node 22, a .mjs script of this directory): commands
// go to its stdin and events come from its stdout, one JSON object per line. The destructor
// ends the process it started (by its pid) and reaps it.
#pragma once

#include <signal.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/process.hpp"

namespace varnel::interop {

class JsPeer {
  public:
    // `flags` follow the script's path on its command line.
    explicit JsPeer(const std::string& script, std::vector<std::string> flags = {})
        : process_(VARNEL_NODE, with_script(script, std::move(flags)),
                   {.stdin_pipe = true, .stderr_pipe = false}) {}

    ~JsPeer() {
        process_.close_stdin();
        process_.stop(SIGTERM);
    }

    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;

    void send(const nlohmann::json& command) {
        if (!process_.write(command.dump() + "\n"))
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
            if (left.count() <= 0)
                throw std::runtime_error("no '" + name + "' event from the js peer");
            const auto line = process_.stdout_line(left);
            if (!line) {
                if (process_.ended(0))
                    throw std::runtime_error("the js peer exited waiting for '" + name + "'");
                continue;
            }
            auto parsed = nlohmann::json::parse(*line, nullptr, false);
            if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
        }
    }

  private:
    static std::vector<std::string> with_script(const std::string& script,
                                                std::vector<std::string> flags) {
        flags.insert(flags.begin(), std::string(VARNEL_INTEROP_DIR) + "/" + script);
        return flags;
    }

    varnel::testing::ChildProcess process_;
    std::deque<nlohmann::json> events_;
};

}  // namespace varnel::interop

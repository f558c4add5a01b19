// The monitor's page in a real browser: headless Chromium (from PATH, or VARNEL_CHROMIUM)
// driven by playwright-core opens it, waits until it has drawn itself from /api/state, and
// keeps a screenshot in the build tree (test-artifacts/).
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "../support/monitor_process.hpp"
#include "../support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::testing::ChildProcess;
using varnel::testing::start_monitor;

const std::string bin = VARNEL_BIN_DIR;
const fs::path artifacts = fs::path(VARNEL_BIN_DIR).parent_path() / "test-artifacts";

// The browser: VARNEL_CHROMIUM, else chromium or chromium-browser on PATH.
std::optional<std::string> find_chromium() {
    if (const char* set = std::getenv("VARNEL_CHROMIUM"); set && *set) return std::string(set);
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return std::nullopt;
}

// Runs monitor_page.mjs against `url`; its JSON line.
nlohmann::json open_page(const std::string& chromium, const std::string& url,
                         const fs::path& screenshot, int min_nodes, int min_shards) {
    ChildProcess page(VARNEL_NODE,
                      {std::string(VARNEL_INTEROP_DIR) + "/monitor_page.mjs", chromium, url,
                       screenshot.string(), std::to_string(min_nodes), std::to_string(min_shards)});
    // The script ends itself within 60 s; SIGTERM makes Playwright close the browser too.
    const auto line = page.stdout_line(90s);
    auto status = page.wait_exit(20s);
    if (!status) status = page.stop(SIGTERM);
    std::string errors;
    for (int i = 0; i < 50; ++i) {
        auto e = page.stderr_line(1s);
        if (!e) break;
        errors += *e + "\n";
    }
    EXPECT_EQ(status, 0) << errors;
    if (!line) {
        ADD_FAILURE() << "the page script printed nothing: " << errors;
        return {};
    }
    return nlohmann::json::parse(*line);
}

TEST(MonitorPage, DrawsAnEmptyNetworkWithoutErrors) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    auto m = start_monitor(bin);
    ASSERT_GT(m.web_port, 0);
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "monitor_page_empty.png";
    const auto shown = open_page(*chromium, "http://127.0.0.1:" + std::to_string(m.web_port) + "/",
                                 screenshot, 0, 0);
    ASSERT_FALSE(shown.is_null());
    EXPECT_TRUE(shown["problems"].empty()) << shown.dump();
    EXPECT_TRUE(std::string(shown["status"]).starts_with("updated ")) << shown.dump();
    EXPECT_TRUE(shown["peers"].empty());
}

TEST(MonitorPage, ShowsTheNodesAndTheShardTableOnceItHasUpdatedItself) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    varnel::testing::MonitoredCluster c(bin);
    ASSERT_GT(c.monitor.web_port, 0);
    ASSERT_EQ(c.shard_peers.size(), 2u);
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "monitor_page.png";
    fs::remove(screenshot);

    const auto shown =
        open_page(*chromium, "http://127.0.0.1:" + std::to_string(c.monitor.web_port) + "/",
                  screenshot, 3, 2);
    ASSERT_FALSE(shown.is_null());
    // No script error, and nothing refused by the page's Content-Security-Policy.
    EXPECT_TRUE(shown["problems"].empty()) << shown.dump();
    EXPECT_TRUE(std::string(shown["status"]).starts_with("updated ")) << shown.dump();

    std::vector<std::string> peers = shown["peers"];
    std::ranges::sort(peers);
    std::vector<std::string> expected = {c.server_peer, c.shard_peers[0], c.shard_peers[1]};
    std::ranges::sort(expected);
    EXPECT_EQ(peers, expected) << shown.dump();

    ASSERT_EQ(shown["clusters"].size(), 1u) << shown.dump();
    const auto& cluster = shown["clusters"][0];
    EXPECT_EQ(cluster["name"], varnel::testing::MonitoredCluster::cluster);
    EXPECT_EQ(cluster["shards"], nlohmann::json::array({0, 1}));
    // The model name the shard nodes announced is markup: it shows as text and never runs.
    EXPECT_NE(
        std::string(cluster["heading"]).find(varnel::testing::MonitoredCluster::hostile_model),
        std::string::npos)
        << shown.dump();
    EXPECT_EQ(shown["injected"], false);
    EXPECT_GT(fs::file_size(screenshot), 0u);
}

}  // namespace

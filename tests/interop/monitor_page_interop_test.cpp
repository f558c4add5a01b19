// The monitor's page in a real browser: headless Chromium (from PATH, or VARNEL_CHROMIUM)
// driven by playwright-core opens it, waits until it has drawn itself from /api/state, and
// keeps a screenshot in the build tree (test-artifacts/).
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    ChildProcess page(VARNEL_NODE, {std::string(VARNEL_INTEROP_DIR) + "/monitor_page.mjs", chromium,
                                    url, screenshot.string(), std::to_string(min_nodes),
                                    std::to_string(min_shards)});
    std::string errors;
    const auto line = page.stdout_line(60s);
    while (auto e = page.stderr_line(1s)) errors += *e + "\n";
    EXPECT_EQ(page.wait_exit(20s), 0) << errors;
    if (!line) {
        ADD_FAILURE() << "the page script printed nothing: " << errors;
        return {};
    }
    return nlohmann::json::parse(*line);
}

TEST(MonitorPage, DrawsItselfInHeadlessChromiumUnderItsSecurityPolicy) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    auto m = start_monitor(bin);
    ASSERT_GT(m.web_port, 0);
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "monitor_page_empty.png";
    fs::remove(screenshot);

    const auto shown = open_page(*chromium, "http://127.0.0.1:" + std::to_string(m.web_port) + "/",
                                 screenshot, 0, 0);
    // No script error and no refusal by the page's Content-Security-Policy.
    EXPECT_TRUE(shown["problems"].empty()) << shown.dump();
    EXPECT_TRUE(std::string(shown["status"]).starts_with("updated ")) << shown.dump();
    EXPECT_TRUE(fs::file_size(screenshot) > 0);
}

}  // namespace

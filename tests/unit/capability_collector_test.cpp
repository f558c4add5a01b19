#include "varnel/capability_collector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace std::chrono_literals;
using varnel::CapabilityCollector;
using varnel::GpuToolConfig;

const std::filesystem::path standin_dir =
    std::filesystem::path(VARNEL_FIXTURES_DIR) / "nvidia-smi-standin";

// Sets or clears the variables the collector and the stand-in read, and counts the stand-in's
// runs through its log file.
class CollectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from counting
        // each other's runs.
        log_ = std::filesystem::temp_directory_path() /
               ("collector-test-" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(log_);
        setenv("STANDIN_SMI_LOG", log_.c_str(), 1);
        unsetenv("STANDIN_SMI_MODE");
        unsetenv("NODE_GPU_MEMORY_MB");
        unsetenv("NODE_GPU_COMPUTE_UNITS");
        // ToolLocation replaces PATH, so the old value is kept here for TearDown to put back.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        std::filesystem::remove(log_);
        unsetenv("STANDIN_SMI_LOG");
        unsetenv("STANDIN_SMI_MODE");
        unsetenv("NODE_GPU_MEMORY_MB");
        unsetenv("NODE_GPU_COMPUTE_UNITS");
        setenv("PATH", saved_path_.c_str(), 1);
    }

    // A null value means the variable is absent, which the cases keep apart from one that is set
    // but malformed.
    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

    // If the tool did not run there is no log, the stream fails to open and the count stays 0.
    int tool_runs() const {
        std::ifstream in(log_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) ++n;
        return n;
    }

    // PATH search is off so that a real tool on the machine cannot answer, and the short limit
    // makes the hang case end quickly.
    static GpuToolConfig standin_tool() {
        GpuToolConfig tool;
        tool.fixed_path = standin_dir / "nvidia-smi";
        tool.search_path = false;
        tool.time_limit = 300ms;
        return tool;
    }

    std::filesystem::path log_;
    std::string saved_path_;
};

TEST_F(CollectorTest, AcceleratorSources) {
    struct Case {
        const char* name;
        const char* memory_env;
        const char* units_env;
        const char* tool_mode;
        bool available;
        std::uint64_t memory_mb;
        std::uint32_t units;
        int runs;
    };
    // Units fall back to 5000 when missing, not a number or too large: 4294967296 is 2^32, one
    // more than uint32 holds. For memory, a leading space or a unit suffix sends the collector to
    // the tool, while a declared 0 still counts as an available GPU and starts no run.
    const Case cases[] = {
        {"declared, default units", "8192", nullptr, "success", true, 8192, 5000, 0},
        {"declared with '+'", "+8192", "64", "success", true, 8192, 64, 0},
        {"units not a number", "8192", "abc", "success", true, 8192, 5000, 0},
        {"units past u32", "8192", "4294967296", "success", true, 8192, 5000, 0},
        {"declared 0 MB", "0", nullptr, "success", true, 0, 5000, 0},
        {"leading space: tool next", " 8192", nullptr, "success", true, 24576, 5000, 1},
        {"unit suffix: tool next", "8192MB", nullptr, "success", true, 24576, 5000, 1},
        {"not UTF-8: tool next", "\xFF", nullptr, "success", true, 24576, 5000, 1},
        {"tool: one number and a line feed", nullptr, nullptr, "success", true, 24576, 5000, 1},
        {"tool: two lines", nullptr, nullptr, "two-lines", false, 0, 0, 1},
        {"tool: nonzero exit", nullptr, nullptr, "fail", false, 0, 0, 1},
        {"tool: hangs past the limit", nullptr, nullptr, "hang", false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        set("NODE_GPU_MEMORY_MB", c.memory_env);
        set("NODE_GPU_COMPUTE_UNITS", c.units_env);
        set("STANDIN_SMI_MODE", c.tool_mode);
        CapabilityCollector collector(0s, standin_tool());
        const auto before = std::chrono::steady_clock::now();
        const auto caps = collector.collect();
        // The bound is far above the 300 ms limit, so that a slow machine still passes.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_EQ(caps.gpu_available, c.available);
        EXPECT_EQ(caps.gpu_memory_mb, c.memory_mb);
        EXPECT_EQ(caps.gpu_compute_units, c.units);
        EXPECT_EQ(tool_runs(), c.runs);
    }
}

TEST_F(CollectorTest, ToolLocation) {
    struct Case {
        const char* name;
        bool fixed_exists;
        bool search_path;
        bool found;
    };
    const Case cases[] = {
        {"fixed path", true, false, true},
        {"fixed path first, PATH not needed", true, true, true},
        {"PATH when the fixed path is missing", false, true, true},
        {"no PATH search", false, false, false},
    };
    setenv("PATH", ("/nonexistent:" + standin_dir.string()).c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuToolConfig tool = standin_tool();
        if (!c.fixed_exists) tool.fixed_path = "/nonexistent/nvidia-smi.exe";
        tool.search_path = c.search_path;
        CapabilityCollector collector(0s, tool);
        EXPECT_EQ(collector.collect().gpu_available, c.found);
    }
    EXPECT_FALSE(GpuToolConfig{}.fixed_path.empty());
    EXPECT_EQ(GpuToolConfig{}.fixed_path.string().size(), 56u);
    EXPECT_EQ(GpuToolConfig{}.time_limit, 10s);
}

TEST_F(CollectorTest, FixedFieldsAndCache) {
    CapabilityCollector cached(1h, standin_tool());
    const auto first = cached.collect();
    EXPECT_EQ(first.cpu_cores, varnel::logical_processor_count());
    EXPECT_GE(first.cpu_usage, 0.0);
    EXPECT_LT(first.cpu_usage, 100.0);
    EXPECT_EQ(first.cpu_speed_ghz, 2.5);
    EXPECT_EQ(first.memory_total_mb, 8192u);
    EXPECT_EQ(first.memory_available_mb, 4096u);
    EXPECT_EQ(first.disk_total_mb, 1000000u);
    EXPECT_EQ(first.disk_available_mb, 500000u);
    EXPECT_EQ(first.latency_ms, 0.0);
    EXPECT_EQ(first.reputation, 1.0);
    EXPECT_EQ(first.gpu_usage, 0.0);

    // Within the duration: the same record, although the environment changed, and no new run.
    setenv("NODE_GPU_MEMORY_MB", "1234", 1);
    EXPECT_EQ(cached.collect(), first);
    EXPECT_EQ(tool_runs(), 1);

    // A zero duration collects every time.
    CapabilityCollector uncached(0s, standin_tool());
    EXPECT_EQ(uncached.collect().gpu_memory_mb, 1234u);
    unsetenv("NODE_GPU_MEMORY_MB");
    EXPECT_EQ(uncached.collect().gpu_memory_mb, 24576u);
    // One run came from the cached collector's first collect and one from the last collect; the
    // declared 1234 MB needed none.
    EXPECT_EQ(tool_runs(), 2);
}

}  // namespace

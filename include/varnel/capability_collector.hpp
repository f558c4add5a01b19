// Collects this machine's NodeCapabilities: logical processors, an accelerator declared through
// NODE_GPU_MEMORY_MB / NODE_GPU_COMPUTE_UNITS or reported by NVIDIA's management tool, and fixed
// nominal values for the rest. The record is cached for a duration fixed at creation, so the
// tool runs at most once per cache duration.
//
// The tool is looked for at its fixed Windows install path first and, on other systems, as
// `nvidia-smi` on PATH (the fixed path cannot exist there). It runs without a shell, with empty
// standard input, and is killed and reaped when it has not finished within the time limit
// (10 s by default), so a hung driver cannot hang the node. `collect` blocks while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "varnel/node_capabilities.hpp"

namespace varnel {

// Where and how the accelerator tool is run.
struct GpuToolConfig {
    // Tried first when it exists.
    std::filesystem::path fixed_path =
        R"(C:\Program Files\NVIDIA Corporation\NVSMI\nvidia-smi.exe)";
    // When the fixed path does not exist, look for `nvidia-smi` on PATH (default: everywhere but
    // Windows).
    bool search_path = default_search_path;
    // How long one run may take before it is killed (default 10 s).
    std::chrono::milliseconds time_limit{10'000};

#ifdef _WIN32
    static constexpr bool default_search_path = false;
#else
    static constexpr bool default_search_path = true;
#endif
};

class CapabilityCollector {
  public:
    explicit CapabilityCollector(std::chrono::steady_clock::duration cache_duration,
                                 GpuToolConfig tool = {});

    // The cached record while it is younger than the cache duration (strictly); otherwise a new
    // collection, which is cached and returned. Never fails: every failed probe falls back.
    NodeCapabilities collect();

    const std::optional<NodeCapabilities>& cached_capabilities() const { return cached_; }
    std::chrono::steady_clock::duration cache_duration() const { return cache_duration_; }

  private:
    std::optional<std::uint64_t> query_tool() const;

    std::optional<NodeCapabilities> cached_;
    std::optional<std::chrono::steady_clock::time_point> last_collection_;
    std::chrono::steady_clock::duration cache_duration_;
    GpuToolConfig tool_;
};

}  // namespace varnel

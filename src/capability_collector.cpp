#include "varnel/capability_collector.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "varnel/child_process.hpp"
#include "varnel/env.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel {

CapabilityCollector::CapabilityCollector(std::chrono::steady_clock::duration cache_duration,
                                         GpuToolConfig tool)
    : cache_duration_(cache_duration), tool_(std::move(tool)) {}

std::optional<std::uint64_t> CapabilityCollector::query_tool() const {
    std::optional<std::filesystem::path> program;
    std::error_code ec;
    if (std::filesystem::exists(tool_.fixed_path, ec)) {
        program = tool_.fixed_path;
    } else if (tool_.search_path) {
        program = find_on_path("nvidia-smi");
    }
    if (!program) return std::nullopt;

    const std::vector<std::string> args{"--query-gpu=memory.total",
                                        "--format=csv,noheader,nounits"};
    ChildOptions options;
    options.time_limit = tool_.time_limit;
    const auto run = run_child(*program, args, options);
    if (!run || !run->succeeded() || !is_valid_utf8(run->stdout_data)) return std::nullopt;
    return parse_u64(utf8::trim(run->stdout_data));
}

NodeCapabilities CapabilityCollector::collect() {
    if (cached_ && last_collection_ &&
        std::chrono::steady_clock::now() - *last_collection_ < cache_duration_) {
        return *cached_;
    }

    NodeCapabilities c;
    if (const auto declared = declared_gpu_from_env()) {
        c.gpu_memory_mb = declared->memory_mb;
        c.gpu_compute_units = declared->compute_units;
        c.gpu_available = true;
    } else if (const auto tool_memory = query_tool()) {
        c.gpu_memory_mb = *tool_memory;
        c.gpu_compute_units = 5000;
        c.gpu_available = true;
    }
    c.cpu_cores = logical_processor_count();
    // The processor load is not measured; the figure moves with the clock.
    c.cpu_usage = static_cast<double>(unix_seconds_now() % 100);
    c.cpu_speed_ghz = 2.5;
    c.memory_total_mb = 8192;
    c.memory_available_mb = 4096;
    c.disk_total_mb = 1000000;
    c.disk_available_mb = 500000;
    c.latency_ms = 0.0;
    c.reputation = 1.0;
    c.gpu_usage = 0.0;

    cached_ = c;
    last_collection_ = std::chrono::steady_clock::now();
    return c;
}

}  // namespace varnel

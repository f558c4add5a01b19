// Reading and writing JSON: a command with a wide generic object in its params (many keys, the
// shape that exposes lookups that are linear per key), and a long array of numbers.
#include <benchmark/benchmark.h>

#include <string>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"

namespace {

// The object "o" gets keys k0, k1 and so on, each mapped to its own index: two keys give
// {"k0":0,"k1":1}, zero keys an empty object.
std::string wide_command(std::int64_t keys) {
    std::string text =
        R"({"command":"X","request_id":"r","from":"A","timestamp":1,"params":{"o":{)";
    for (std::int64_t i = 0; i < keys; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    // Closes "o", "params" and the command itself, in that order.
    return text + "}}}";
}

void read_wide_command(benchmark::State& state) {
    const std::string text = wide_command(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(varnel::Command::from_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
// Sizes grow eightfold from 8 to 262144 keys (8 times 8 to the fifth); Complexity() fits the times
// against N, so a lookup linear per key shows as quadratic growth.
BENCHMARK(read_wide_command)->RangeMultiplier(8)->Range(8, 1 << 18)->Complexity();

void write_wide_command(benchmark::State& state) {
    // Parsed once before the loop, so that only the writing is timed.
    const auto command = varnel::Command::from_json(wide_command(state.range(0))).value();
    for (auto _ : state) benchmark::DoNotOptimize(command.to_json());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(write_wide_command)->RangeMultiplier(8)->Range(8, 1 << 18)->Complexity();

// Alternates an exponent form with a negative integer: three elements give
// [0.125e3,-12345,0.125e3].
void read_number_array(benchmark::State& state) {
    std::string text = "[";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        if (i) text += ',';
        text += i % 2 ? "-12345" : "0.125e3";
    }
    text += ']';
    for (auto _ : state)
        benchmark::DoNotOptimize(varnel::json::from_text<varnel::json::Value>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_number_array)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();

// Runs a libFuzzer target without libFuzzer: each argument is a file, or a directory whose
// regular files are all run; without arguments, standard input is one input.
//
// `--mutate=SECONDS` then keeps going for that long on random mutations of those inputs (bits
// flipped, bytes inserted, erased or overwritten with boundary values, inputs cut and spliced):
// a short fuzz run without coverage guidance, for builds without libFuzzer. The mutations come
// from a fixed seed (`--seed=N`, default 1), so a crash found this way happens again on the
// same command; the input of each run is written to ./PROGRAM.mutation first (kept on a crash).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

constexpr std::size_t max_length = 4096;

std::string mutate(std::string input, const std::vector<std::string>& inputs,
                   std::mt19937_64& rng) {
    const auto below = [&](std::size_t n) {
        return n == 0 ? 0 : static_cast<std::size_t>(rng() % n);
    };
    static constexpr unsigned char boundary[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"',
                                                 '\\', '{',  '[',  '-',  '9',  'e'};
    for (std::size_t steps = 1 + below(4); steps > 0; --steps) {
        switch (below(6)) {
            case 0:
                if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:
                if (input.size() < max_length) {
                    input.insert(
                        input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                        static_cast<char>(rng()));
                }
                break;
            case 2:
                if (!input.empty()) {
                    const std::size_t at = below(input.size());
                    input.erase(at, 1 + below(std::min<std::size_t>(8, input.size() - at)));
                }
                break;
            case 3:
                if (!input.empty())
                    input[below(input.size())] =
                        static_cast<char>(boundary[below(std::size(boundary))]);
                break;
            case 4:
                input.resize(below(input.size() + 1));
                break;
            default: {
                const std::string& other = inputs[below(inputs.size())];
                input = input.substr(0, below(input.size() + 1)) +
                        other.substr(below(other.size() + 1));
                if (input.size() > max_length) input.resize(max_length);
            }
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    double mutate_seconds = 0;
    std::uint64_t seed = 1;
    std::vector<std::string> inputs;
    bool any_path = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.starts_with("--mutate=")) {
            mutate_seconds = std::stod(std::string(arg.substr(9)));
            continue;
        }
        if (arg.starts_with("--seed=")) {
            seed = std::stoull(std::string(arg.substr(7)));
            continue;
        }
        any_path = true;
        const std::filesystem::path path(arg);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (entry.is_regular_file()) inputs.push_back(read_file(entry.path()));
            }
        } else {
            inputs.push_back(read_file(path));
        }
    }
    if (!any_path) inputs.push_back(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    for (const auto& input : inputs) run(input);
    std::printf("ran %zu inputs\n", inputs.size());
    if (mutate_seconds <= 0) return 0;
    if (inputs.empty()) inputs.emplace_back();
    const std::string last_input = std::filesystem::path(argv[0]).filename().string() + ".mutation";
    std::mt19937_64 rng(seed);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(mutate_seconds);
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string input = mutate(inputs[rng() % inputs.size()], inputs, rng);
        {
            std::ofstream last(last_input, std::ios::binary | std::ios::trunc);
            last << input;
        }
        run(input);
        ++runs;
    }
    std::filesystem::remove(last_input);
    std::printf("ran %zu mutations (seed %llu)\n", runs, static_cast<unsigned long long>(seed));
    return 0;
}

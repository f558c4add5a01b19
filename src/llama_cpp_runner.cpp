#include "varnel/llama_cpp_runner.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "varnel/child_process.hpp"
#include "varnel/env.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Where llama.cpp's builds put the program, relative to the working directory, in search order.
// clang-format off
constexpr std::array<std::string_view, 6> build_locations = {
    "llama.cpp/build/bin/llama-cli",
    "llama.cpp/build/bin/Release/llama-cli.exe",
    "llama.cpp/build/bin/Release/llama.exe",
    "llama.cpp/build/bin/Debug/llama-cli.exe",
    "llama.cpp/build/bin/Debug/llama.exe",
    "llama.cpp/bin/llama-cli.exe",
};
// clang-format on
constexpr std::string_view program_name = "llama-cli";
constexpr std::string_view default_extensions = ".EXE;.CMD;.BAT;.COM";
constexpr std::uint32_t max_default_threads = 16;
constexpr std::uint32_t unknown_threads = 4;

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::vector<std::string> split_extensions(std::string_view list) {
    std::vector<std::string> extensions;
    while (true) {
        const std::size_t semicolon = list.find(';');
        const std::string_view part = utf8::trim(list.substr(0, semicolon));
        if (!part.empty()) extensions.emplace_back(part);
        if (semicolon == std::string_view::npos) break;
        list.remove_prefix(semicolon + 1);
    }
    return extensions;
}

std::uint32_t default_threads() {
    cpu_set_t set;
    unsigned count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        count = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
        count = std::thread::hardware_concurrency();
    }
    if (count == 0) return unknown_threads;
    return std::min<std::uint32_t>(count, max_default_threads);
}

std::string display(const fs::path& path) {
    return utf8::decode_lossy(path.native());
}

// The generated text of a run's standard output: the part after the echoed prompt (up to a second
// echo, if any), trimmed.
std::string extract_answer(const std::string& output, std::string_view prompt) {
    std::string_view answer = output;
    const std::size_t first = prompt.empty() ? std::string_view::npos : answer.find(prompt);
    if (first != std::string_view::npos) {
        answer.remove_prefix(first + prompt.size());
        const std::size_t second = answer.find(prompt);
        if (second != std::string_view::npos) answer = answer.substr(0, second);
    }
    return std::string(utf8::trim(answer));
}

}  // namespace

std::optional<fs::path> find_llama_cli() {
    if (const auto explicit_path = env_text("LLAMA_CPP_CLI")) {
        const std::string_view trimmed = utf8::trim(*explicit_path);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    for (const std::string_view location : build_locations) {
        if (regular_file_at(location)) return fs::path(location);
    }
    const char* path_list = std::getenv("PATH");
    if (path_list == nullptr) return std::nullopt;
    const auto pathext = env_text("PATHEXT");
    const std::vector<std::string> extensions =
        split_extensions(pathext ? std::string_view(*pathext) : default_extensions);
    std::string_view directories = path_list;
    while (true) {
        const std::size_t colon = directories.find(':');
        const fs::path directory(std::string(directories.substr(0, colon)));
        const fs::path bare = directory / program_name;
        if (regular_file_at(bare)) return bare;
        for (const std::string& extension : extensions) {
            fs::path candidate = directory / (std::string(program_name) + extension);
            if (regular_file_at(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        directories.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> run_llama_cli(
    const fs::path& program, const fs::path& model_path, std::string_view prompt,
    std::uint32_t max_tokens, double temperature, double top_p,
    std::optional<std::uint32_t> threads, std::optional<std::chrono::milliseconds> time_limit) {
    if (utf8::trim(utf8::decode_lossy(prompt)).empty()) {
        return std::unexpected(std::string("Prompt is empty"));
    }
    std::error_code status_error;
    static_cast<void>(fs::status(model_path, status_error));
    if (status_error) {
        return std::unexpected(fmt::format("Model file not found: {}", display(model_path)));
    }
    const std::vector<std::string> args = {
        "-m",      model_path.native(),
        "-n",      fmt::format("{}", max_tokens),
        "--temp",  fmt::format("{:.3f}", temperature),
        "--top-p", fmt::format("{:.3f}", top_p),
        "-t",      fmt::format("{}", threads.value_or(default_threads())),
    };
    ChildOptions options;
    options.time_limit = time_limit;
    options.stdin_data.reserve(prompt.size() + 1);
    options.stdin_data.append(prompt).push_back('\n');

    // The child process helper writes the prompt while it drains both output pipes, so a prompt
    // larger than a pipe buffer cannot deadlock against a program that answers early, and it ends
    // and reaps the program when feeding its input fails.
    auto run = run_child(program, args, options);
    if (!run) {
        const std::string reason = run.error().code.message();
        switch (run.error().stage) {
            case ChildStage::spawn:
                return std::unexpected(
                    fmt::format("Failed to spawn llama-cli ({}): {}", display(program), reason));
            case ChildStage::write_stdin:
                return std::unexpected(
                    fmt::format("Failed to write prompt to llama-cli stdin: {}", reason));
            case ChildStage::wait:
                return std::unexpected(fmt::format("Failed to wait for llama-cli: {}", reason));
        }
    }
    const std::string errors = utf8::decode_lossy(run->stderr_data);
    const std::string_view trimmed_errors = utf8::trim(errors);
    if (run->timed_out) {
        return std::unexpected(
            fmt::format("llama-cli timed out after {} s", time_limit->count() / 1000.0));
    }
    if (!run->succeeded()) {
        return std::unexpected(fmt::format("llama-cli failed: {}", trimmed_errors));
    }
    std::string answer = extract_answer(utf8::decode_lossy(run->stdout_data), prompt);
    if (answer.empty() && !trimmed_errors.empty()) return std::string(trimmed_errors);
    return answer;
}

}  // namespace varnel

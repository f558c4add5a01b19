#include "varnel/llama_cpp_runner.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path stub = fs::path(VARNEL_FIXTURES_DIR) / "llama-cli";

std::string big_text(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; text.size() < size; ++i) text += fmt::format("word{} ", i % 1000);
    text.resize(size);
    return text;
}

unsigned expected_default_threads() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    return std::min(CPU_COUNT(&set), 16);
}

struct RunCase {
    const char* name = "";
    std::string mode = {};
    std::string answer = {};
    std::string error = {};
    std::string prompt = {};
    double temperature = 0.7;
    double top_p = 0.95;
    std::optional<std::uint32_t> threads = 4;
    fs::path program = stub;
    bool model_exists = true;
    std::optional<std::chrono::milliseconds> time_limit = {};
    std::expected<std::string, std::string> expected = {};  // "{model}" stands for the model path
};

std::string fill_model(std::string text, const fs::path& model) {
    for (std::size_t at; (at = text.find("{model}")) != std::string::npos;) {
        text.replace(at, 7, model.string());
    }
    return text;
}

// Runs the case with a watchdog: if the call does not return within a minute (a deadlock between
// writing the prompt and reading the output), the stand-in is killed so the test fails instead of
// hanging.
std::expected<std::string, std::string> run_watched(const RunCase& c, const fs::path& model,
                                                    const fs::path& pid_file) {
    auto call = std::async(std::launch::async, [&] {
        return run_llama_cli(c.program, model, c.prompt, 128, c.temperature, c.top_p, c.threads,
                             c.time_limit);
    });
    if (call.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << c.name << ": run_llama_cli did not return within 60 s";
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    return call.get();
}

TEST(LlamaCppRunner, RunsTheProgramAndReadsItsAnswer) {
    TempDir dir;
    const fs::path model = dir.path() / "model.gguf";
    testing::write_file(model, "GGUF");
    const std::string prompt = "Tell me a story";
    const std::string large_prompt = big_text(4 * 1024 * 1024);

    const RunCase cases[] = {
        {.name = "echo is dropped",
         .mode = "echo",
         .answer = "  Once upon a time.\n",
         .prompt = prompt,
         .expected = "Once upon a time."},
        {.name = "text between the first two echoes",
         .mode = "echo_twice",
         .answer = "\n The end. \n",
         .prompt = prompt,
         .expected = "The end."},
        {.name = "no echo keeps all output",
         .mode = "answer",
         .answer = "\tplain answer\n",
         .prompt = prompt,
         .expected = "plain answer"},
        {.name = "arguments and number formats",
         .mode = "args",
         .prompt = prompt,
         .threads = 3,
         .expected = "-m\n{model}\n-n\n128\n--temp\n0.700\n--top-p\n0.950\n-t\n3"},
        {.name = "temperature 1 and top-p 1",
         .mode = "args",
         .prompt = prompt,
         .temperature = 1.0,
         .top_p = 1.0,
         .threads = 16,
         .expected = "-m\n{model}\n-n\n128\n--temp\n1.000\n--top-p\n1.000\n-t\n16"},
        {.name = "default thread count",
         .mode = "args",
         .prompt = prompt,
         .threads = std::nullopt,
         .expected = fmt::format("-m\n{{model}}\n-n\n128\n--temp\n0.700\n--top-p\n0.950\n-t\n{}",
                                 expected_default_threads())},
        {.name = "exit 1 reports standard error",
         .mode = "fail",
         .error = "model is corrupt",
         .prompt = prompt,
         .expected = std::unexpected("llama-cli failed: model is corrupt")},
        {.name = "standard error when output is empty",
         .mode = "stderr_only",
         .error = " loaded, nothing to say \n",
         .prompt = prompt,
         .expected = "loaded, nothing to say"},
        {.name = "silent success is empty", .mode = "answer", .prompt = prompt, .expected = ""},
        {.name = "blank prompt before the model path",
         .mode = "echo",
         .prompt = " \n\t ",
         .model_exists = false,
         .expected = std::unexpected("Prompt is empty")},
        {.name = "missing model",
         .mode = "echo",
         .prompt = prompt,
         .model_exists = false,
         .expected = std::unexpected("Model file not found: {model}")},
        {.name = "program cannot start",
         .mode = "echo",
         .prompt = prompt,
         .program = dir.path() / "no-such-llama-cli",
         .expected = std::unexpected(
             fmt::format("Failed to spawn llama-cli ({}): No such file or directory",
                         (dir.path() / "no-such-llama-cli").string()))},
        {.name = "prompt of several megabytes is echoed",
         .mode = "echo",
         .answer = " big answer",
         .prompt = large_prompt,
         .expected = "big answer"},
        {.name = "program writes both streams before reading",
         .mode = "noisy",
         .answer = " after the noise",
         .prompt = large_prompt,
         .expected = "after the noise"},
        {.name = "program that runs past its time limit",
         .mode = "hang",
         .prompt = prompt,
         .time_limit = std::chrono::milliseconds(300),
         .expected = std::unexpected("llama-cli timed out after 0.3 s")},
        {.name = "program that ends within its time limit",
         .mode = "answer",
         .answer = "in time",
         .prompt = prompt,
         .time_limit = std::chrono::seconds(30),
         .expected = "in time"},
        {.name = "program that never reads its prompt",
         .mode = "close_stdin",
         .prompt = large_prompt,
         .expected = std::unexpected("Failed to write prompt to llama-cli stdin: Broken pipe")},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid_file = dir.path() / "stub.pid";
        fs::remove(pid_file);
        ScopedEnv mode("LLAMA_STUB_MODE", c.mode);
        ScopedEnv answer("LLAMA_STUB_ANSWER", c.answer);
        ScopedEnv error("LLAMA_STUB_ERROR", c.error);
        ScopedEnv pid("LLAMA_STUB_PID_FILE", pid_file.string());
        const fs::path used_model = c.model_exists ? model : dir.path() / "missing.gguf";

        const auto result = run_watched(c, used_model, pid_file);

        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, fill_model(*c.expected, used_model));
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), fill_model(c.expected.error(), used_model));
        }
        EXPECT_TRUE(testing::children_of_this_process().empty());
        pid_t stub_pid = 0;
        if (std::ifstream(pid_file) >> stub_pid) {
            EXPECT_FALSE(testing::process_exists(stub_pid));
        }
    }
}

struct FindCase {
    const char* name = "";
    std::optional<std::string> llama_cpp_cli = {};
    std::vector<std::string> files = {};        // relative to the working directory
    std::vector<std::string> directories = {};  // relative to the working directory
    bool path_set = true;                       // PATH is the "path" directory alone
    std::optional<std::string> pathext = {};
    std::optional<std::string> expected = {};
};

TEST(LlamaCppRunner, FindsTheProgram) {
    const FindCase cases[] = {
        {.name = "variable trimmed, not checked",
         .llama_cpp_cli = "  /opt/llama/llama-cli  ",
         .expected = "/opt/llama/llama-cli"},
        {.name = "blank variable ignored",
         .llama_cpp_cli = "   ",
         .files = {"llama.cpp/bin/llama-cli.exe"},
         .expected = "llama.cpp/bin/llama-cli.exe"},
        {.name = "first build location wins",
         .files = {"llama.cpp/build/bin/llama-cli", "llama.cpp/bin/llama-cli.exe"},
         .expected = "llama.cpp/build/bin/llama-cli"},
        {.name = "directory at a build location skipped",
         .files = {"llama.cpp/bin/llama-cli.exe"},
         .directories = {"llama.cpp/build/bin/llama-cli"},
         .expected = "llama.cpp/bin/llama-cli.exe"},
        {.name = "bare name on PATH first",
         .files = {"path/llama-cli", "path/llama-cli.exe"},
         .pathext = " .exe ; ;.bat",
         .expected = "path/llama-cli"},
        {.name = "PATHEXT parts trimmed, in order",
         .files = {"path/llama-cli.bat", "path/llama-cli.exe"},
         .pathext = " .exe ; ;.bat",
         .expected = "path/llama-cli.exe"},
        {.name = "later PATHEXT part",
         .files = {"path/llama-cli.bat"},
         .pathext = " .exe ; ;.bat",
         .expected = "path/llama-cli.bat"},
        {.name = "default extensions",
         .files = {"path/llama-cli.CMD"},
         .expected = "path/llama-cli.CMD"},
        {.name = "directory on PATH skipped",
         .directories = {"path/llama-cli"},
         .expected = std::nullopt},
        {.name = "PATH unset",
         .files = {"path/llama-cli"},
         .path_set = false,
         .expected = std::nullopt},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& file : c.files) testing::write_file(dir.path() / file);
        for (const auto& directory : c.directories) fs::create_directories(dir.path() / directory);
        fs::create_directories(dir.path() / "path");
        testing::ScopedCwd cwd(dir.path());
        ScopedEnv cli("LLAMA_CPP_CLI", c.llama_cpp_cli);
        ScopedEnv path("PATH",
                       c.path_set ? std::optional((dir.path() / "path").string()) : std::nullopt);
        ScopedEnv pathext("PATHEXT", c.pathext);

        const auto found = find_llama_cli();

        if (!c.expected) {
            EXPECT_FALSE(found.has_value()) << found->string();
        } else if (c.expected->starts_with("path/")) {
            EXPECT_EQ(found, dir.path() / *c.expected);
        } else {
            EXPECT_EQ(found, fs::path(*c.expected));
        }
    }
}

}  // namespace
}  // namespace varnel

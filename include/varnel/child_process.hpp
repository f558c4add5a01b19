// Running an outside program as a child process with piped standard streams, no shell.
//
// Shared by every module that starts a program (the accelerator query of capability collection,
// the llama-cli runner): the program is started directly with posix_spawn, its standard input is
// fed from a given text and then closed, its standard output and standard error are collected
// through pipes with poll (so a child that fills one pipe never deadlocks against us), and an
// optional time limit kills the child (SIGKILL) when it passes. Every child that was started is
// reaped before `run_child` returns, whatever the outcome: no zombies, no orphans of ours.
//
// `run_child` blocks the calling thread until the child has ended; call it from a thread pool,
// never from a strand that serves the network.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace varnel {

struct ChildOptions {
    // Bytes written to the child's standard input, which is closed afterwards (empty: closed
    // at once, so the child reads end of file).
    std::string stdin_data;
    // When set, the child is killed and reaped once this much time has passed since its start.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildOutput {
    // The exit code when the child exited on its own; absent when a signal ended it.
    std::optional<int> exit_code;
    // True when the time limit passed and the child was killed.
    bool timed_out = false;
    std::string stdout_data;
    std::string stderr_data;

    bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Which step failed, so a caller can report "could not start" apart from "could not feed".
enum class ChildStage { spawn, write_stdin, wait };

struct ChildError {
    ChildStage stage;
    std::error_code code;  // the system error (code.message() is its text)
};

// Runs `program` (a path, not looked up on PATH) with `args` (argv[1..]), inheriting the
// environment and the working directory. Fails with ChildStage::spawn when the program cannot be
// started (missing, not executable, no resources), ChildStage::write_stdin when feeding standard
// input fails (the child is then killed and reaped), ChildStage::wait when collecting its output
// or its exit status fails. A child that ends with a nonzero code, by a signal or by the time
// limit is not an error: see ChildOutput.
std::expected<ChildOutput, ChildError> run_child(const std::filesystem::path& program,
                                                 std::span<const std::string> args,
                                                 const ChildOptions& options = {});

// The first regular, executable file named `name` in the directories of the PATH environment
// variable, in their order (empty entries are skipped); nothing when PATH is unset or no entry
// holds one.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace varnel

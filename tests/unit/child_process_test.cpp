/*
 * Exercises run_child with small shell scripts and find_on_path with fixture directories. A child
 * that was started gives a result with its exit code, both output streams and a time-out flag,
 * even when it failed, was killed or ran too long. A failure to start it or to feed its input
 * gives an error instead, with the stage that failed and a system error code.
 */
#include "varnel/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using varnel::ChildOptions;
using varnel::ChildStage;
using varnel::run_child;

// Arguments that make /bin/sh run the script; the program name is not among them, as run_child
// gets it separately.
std::vector<std::string> sh(std::string script) {
    return {"-c", std::move(script)};
}

TEST(ChildProcess, ExitCodesStreamsAndSignals) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<int> exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {"success", "echo out; echo err >&2", 0, "out\n", "err\n"},
        {"nonzero exit", "printf partial; exit 3", 3, "partial", ""},
        {"killed by a signal", "kill -9 $$", std::nullopt, "", ""},
        {"stdin is empty", "cat; echo done", 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_child("/bin/sh", sh(c.script));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, c.exit_code);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->stdout_data, c.out);
        EXPECT_EQ(r->stderr_data, c.err);
        // An empty exit_code compares unequal to 0, so the child killed by a signal must not count
        // as succeeded.
        EXPECT_EQ(r->succeeded(), c.exit_code == 0);
    }
}

TEST(ChildProcess, LargeStreamsBothWaysDoNotDeadlock) {
    // More than a pipe buffer in every direction at once: the child writes its output while we
    // still feed its input.
    ChildOptions options;
    options.stdin_data.assign(1 << 20, 'x');
    // tee copies its input to stdout and to the named file, here its own stderr, so the same 1 MiB
    // is expected back on both streams.
    const auto r = run_child("/bin/sh", sh("tee /dev/stderr"), options);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_data, options.stdin_data);
    EXPECT_EQ(r->stderr_data, options.stdin_data);
}

TEST(ChildProcess, ArgumentsPassUnchangedWithoutAShell) {
    // After -c and its script the shell takes the next argument as $0, so "zero" is not part of $@
    // and the three that follow are printed, each with a | behind it.
    const std::vector<std::string> args{"-c", "printf '%s|' \"$@\"", "zero", "a b", "$HOME", ";x"};
    const auto r = run_child("/bin/sh", args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_data, "a b|$HOME|;x|");
}

TEST(ChildProcess, MissingProgramFailsToSpawn) {
    const auto r = run_child("/nonexistent/program", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ChildStage::spawn);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, ChildThatClosesStdinGivesWriteErrorNotSigpipe) {
    ChildOptions options;
    // 1 MiB is more than a pipe buffer holds by default, so the write cannot finish before the
    // child closes its end.
    options.stdin_data.assign(1 << 20, 'x');
    const auto r = run_child("/bin/sh", sh("exec 0<&-; exit 0"), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ChildStage::write_stdin);
    EXPECT_EQ(r.error().code, std::errc::broken_pipe);
}

TEST(ChildProcess, TimeLimitKillsAndReaps) {
    ChildOptions options;
    options.time_limit = 200ms;
    // A hang with the pipes still open, and a hang after the child closed its output.
    for (const char* script : {"echo started; exec sleep 30", "exec sleep 30 >&- 2>&-"}) {
        SCOPED_TRACE(script);
        const auto before = std::chrono::steady_clock::now();
        const auto r = run_child("/bin/sh", sh(script), options);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->timed_out);
        EXPECT_FALSE(r->succeeded());
        // This is well under the 30 second sleep, so passing shows that the child was killed and
        // not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
        // Reaped: this process has no child left, not even a zombie.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST(ChildProcess, FindOnPath) {
    const std::string fixtures = VARNEL_FIXTURES_DIR;
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    struct Case {
        std::string path;
        const char* name;
        std::optional<std::string> found;
    };
    // The first PATH begins with two empty entries and a missing directory, and the search has to
    // get past them to the last entry.
    const Case cases[] = {
        {"::/nonexistent:" + fixtures + "/nvidia-smi-standin", "nvidia-smi",
         fixtures + "/nvidia-smi-standin/nvidia-smi"},
        {"/nonexistent", "nvidia-smi", std::nullopt},
        // A directory entry of that name and a file that is not executable are passed over.
        {fixtures, "nvidia-smi-standin", std::nullopt},
        {fixtures + "/nvidia-smi-standin", "README", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setenv("PATH", c.path.c_str(), 1);
        const auto found = varnel::find_on_path(c.name);
        EXPECT_EQ(found.has_value(), c.found.has_value());
        if (found && c.found) {
            EXPECT_EQ(found->string(), *c.found);
        }
    }
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace

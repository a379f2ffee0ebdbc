// Running host programs, and finding the processes of one Wine prefix among those of others.

#include "support/host/process.hpp"
#include "support/host/wine.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace test_support {
namespace {

TEST(RunProgram, CapturesBothStreamsInTheGivenFolderAndEnvironment) {
    RunOptions options;
    options.directory = "/";
    options.environment = {{"ONEFILE_SUPPORT_TEST", "given"}};
    options.capture_err = true;
    Ran ran = run_program(
        {"/bin/sh", "-c", "pwd; echo \"$ONEFILE_SUPPORT_TEST\" >&2; head -c 1; exit 3"}, options);
    EXPECT_EQ(ran.status, 3);
    EXPECT_FALSE(ran.killed);
    EXPECT_EQ(ran.out, "/\n");
    EXPECT_EQ(ran.err, "given\n");
}

TEST(RunProgram, KillsAProgramStillRunningAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    Ran ran = run_program({"/bin/sh", "-c", "echo before; exec sleep 30"}, 500);
    EXPECT_TRUE(ran.killed);
    EXPECT_EQ(ran.status, -1);
    EXPECT_EQ(ran.out, "before\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(RunProgram, RefusesAProgramThatIsNotThere) {
    EXPECT_THROW(run_program({"/nonexistent/program"}), std::runtime_error);
}

// Two runs beside each other, each with a prefix of its own, run programs of the same name.
TEST(ProcessesWith, FindsOnlyTheProcessesOfThePrefix) {
    const std::string marker = "onefile-support-test-" + std::to_string(getpid());
    auto start_in = [&](const char *prefix) {
        setenv("WINEPREFIX", prefix, 1);
        return start_program({"/bin/sh", "-c", "while :; do sleep 0.1; done; : " + marker});
    };
    const pid_t ours = start_in("/nonexistent/ours");
    const pid_t theirs = start_in("/nonexistent/theirs");
    // Until a shell has started, its command line is this program's.
    std::vector<int> found_ours, found_theirs;
    for (int attempt = 0; attempt < 250 && (found_ours.empty() || found_theirs.empty());
         ++attempt) {
        usleep(20000);
        found_ours = processes_with(marker, "/nonexistent/ours");
        found_theirs = processes_with(marker, "/nonexistent/theirs");
    }
    EXPECT_EQ(found_ours, std::vector<int>{ours});
    EXPECT_EQ(found_theirs, std::vector<int>{theirs});
    EXPECT_TRUE(processes_with(marker, "/nonexistent").empty());
    for (pid_t pid : {ours, theirs}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(processes_with(marker, "/nonexistent/ours").empty());
}

} // namespace
} // namespace test_support

// Host programs run by the tests and the benchmark: with standard input from /dev/null and
// standard output captured, to a deadline; or started for a caller that waits in its own way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

struct Ran {
    int status = -1; // the exit status; -1 when the program did not end normally
    bool killed = false;
    std::string out;
    std::string err; // with RunOptions::capture_err; otherwise standard error is passed through
};

constexpr unsigned tool_deadline_ms = 600000;

struct RunOptions {
    unsigned deadline_ms = tool_deadline_ms;
    // The capture ends after this line of standard output, when not empty: a Windows process
    // that outlives the harness can keep Wine's copy of the pipe open long after the report is
    // done.
    std::string last_line;
    fs::path directory;                             // the working directory; empty: this one's
    std::map<std::string, std::string> environment; // set in the program's environment
    bool capture_err = false;
};

// Runs argv (argv[0] a path). The capture ends at the end of the output, when the program
// ends, or after the last line. A program still running at the deadline is killed. Throws when
// the program cannot be started.
Ran run_program(const std::vector<std::string> &argv, const RunOptions &options);
Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms = tool_deadline_ms,
                const std::string &last_line = "");

// Starts argv (argv[0] a path) with this process's standard streams and environment, for a
// caller that waits for it itself. Throws when it cannot be started.
pid_t start_program(const std::vector<std::string> &argv);

} // namespace test_support

// Host programs run by the tests: with standard input from /dev/null, standard output captured
// and standard error passed through, to a deadline.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct Ran {
    int status = -1; // the exit status; -1 when the program did not end normally
    bool killed = false;
    std::string out;
};

constexpr unsigned tool_deadline_ms = 600000;

// Runs argv (argv[0] a path). The capture ends at the end of the output, when the program
// ends, or after `last_line`: a Windows process that outlives the harness can keep Wine's copy
// of the pipe open long after the report is done. A program still running at the deadline is
// killed.
Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms = tool_deadline_ms,
                const std::string &last_line = "");

// The host processes whose command line holds the text.
std::vector<int> processes_with(const std::string &text);

} // namespace test_support

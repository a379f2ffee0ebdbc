// When a Windows program of the tests is started again (the rule is wine_create.hpp): for
// onefile-wine (wine_start.cpp), which sees the loader's output through pipes, for the tests
// that run the loader in a terminal of their own and see it there, and for the clients of the
// harness and the watcher, which see what happened inside Wine.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "support/wine_create.hpp"

namespace test_support {

using onefile_test::wine_create_failure;
using onefile_test::wine_starts;

// Seen from Linux: the loader exited 1 and printed nothing at all.
inline bool wine_failed_to_start(bool exited, int exit_status, bool printed) {
    return exited && exit_status == 1 && !printed;
}

// Seen from inside Wine, where the launcher was the one that could not create its child: its
// launch-failure message for that error, at the start of its standard error. The run never
// reached the application, and the whole run is started again.
inline std::string wine_create_failure_message(const std::string &launch_failed) {
    return launch_failed + " ([Error " + std::to_string(wine_create_failure) + "] ";
}

// Said on standard error before start number `next` (2 or 3) of `program`.
inline void say_wine_start_again(const std::string &program, int exit_status,
                                 const std::string &err, int next) {
    std::fprintf(stderr,
                 "onefile-wine: the Wine loader exited with status %d before %s ran (standard "
                 "error: \"%s\"); starting it again (%d of %d)\n",
                 exit_status, program.c_str(), err.c_str(), next, wine_starts);
}

// Said on standard error before start number `next` (2 or 3) of a run of `command` that Wine
// failed to create, with what was reported.
inline void say_wine_create_again(const std::string &command, const std::string &reported,
                                  int next) {
    std::fprintf(stderr,
                 "test support: Wine failed to create a process of the run %s (%s); starting the "
                 "run again (%d of %d)\n",
                 command.c_str(), reported.c_str(), next, wine_starts);
}

// Runs a whole run of `command` through `run_once` until Wine created every process of it,
// at most wine_starts times. `failure` tells from a result what Wine failed to create, as said
// before the next start, or nothing when the run got that far.
template <typename RunOnce, typename Failure>
auto run_until_created(const std::string &command, RunOnce run_once, Failure failure) {
    for (int start = 1;; ++start) {
        auto result = run_once();
        const std::optional<std::string> failed = failure(result);
        if (start == wine_starts || !failed) {
            return result;
        }
        say_wine_create_again(command, *failed, start + 1);
    }
}

} // namespace test_support

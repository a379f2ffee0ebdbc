// When a Windows program of the tests is started again: the one rule, for onefile-wine
// (wine_start.cpp), which sees the loader's output through pipes, and for the tests that run
// the loader in a terminal of their own and see it there.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

// Every program is started at most this often.
constexpr int wine_starts = 3;

// Now and then, among many programs starting at once, the Wine loader fails before the program
// runs: it exits 1 and prints nothing at all. That, and nothing else, is started again.
inline bool wine_failed_to_start(bool exited, int exit_status, bool printed) {
    return exited && exit_status == 1 && !printed;
}

// Said on standard error before start number `next` (2 or 3) of `program`.
inline void say_wine_start_again(const std::string &program, int exit_status,
                                 const std::string &err, int next) {
    std::fprintf(stderr,
                 "onefile-wine: the Wine loader exited with status %d before %s ran (standard "
                 "error: \"%s\"); starting it again (%d of %d)\n",
                 exit_status, program.c_str(), err.c_str(), next, wine_starts);
}

} // namespace test_support

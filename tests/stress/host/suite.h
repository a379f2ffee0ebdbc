// What every group of the stress suite shares: the run's settings, the checks that failed, the
// packed applications, running cases side by side, and the small formatting of figures.
#pragma once

#include "support.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stress {

struct Settings {
    fs::path work;
    bool short_run = false;
    std::set<int> groups = {1, 2, 3, 4, 5, 6, 7};
    std::uint64_t seed = 20240601;
    fs::path report;
};

// Every check that failed, each printed as it fails.
struct Findings {
    std::mutex lock;
    std::vector<std::string> failures;

    void fail(const std::string &what);
};

// Prints one line; lines of cases that run side by side never mix.
void say(const std::string &line);

// Calls body(0) to body(count - 1), `jobs` at a time.
void parallel_for(size_t count, unsigned jobs, const std::function<void(size_t)> &body);
// One job per core but one.
unsigned jobs();

// --- the applications ------------------------------------------------------------------------

// An application of a group that runs it with each kind of main: the same tree, with the test
// main library or with the test program as its main.
struct MainVariant {
    std::string main; // "library" or "program"
    fs::path exe;
    size_t files = 0; // what its unpack directory holds
};

struct Apps {
    fs::path small_dir; // the test library and two data files, one nested
    fs::path small_exe;
    fs::path medium_dir;
    fs::path medium_exe;          // about 10 MB of payload
    std::string medium_data_file; // a file of the medium tree other than the main library
    fs::path large_exe;           // the benchmark-sized tree (a smaller one with --short)
    std::uint64_t medium_bytes = 0;
    std::uint64_t large_bytes = 0;
    size_t large_files = 0;
    std::string large_data_file; // a file of the large tree other than the main library
    // The medium and the large application with each kind of main, the library first.
    std::vector<MainVariant> medium_mains;
    std::vector<MainVariant> large_mains;
};

// The name the fixture generator gives the main library it copies in.
extern const std::string fixture_main;

// Packs the applications below the work folder; the large one only when asked, and kept from
// an earlier run when it is there.
Apps prepare_apps(const Settings &settings, bool need_large);

// --- runs --------------------------------------------------------------------------------------

// An executable's path as a command line's first word.
std::string quoted(const fs::path &exe);
std::vector<std::pair<std::string, std::string>> temp_environment(const fs::path &temp);
// Empties DIR, making it if need be; returns it.
fs::path fresh(const fs::path &dir);

// Ends the host processes PIDS of a run that outlived its Windows side, saying for each, after
// LABEL, what its threads waited in. Returns whether there were any.
bool end_lingering(const std::vector<int> &pids, const std::string &label);

// The launcher's messages as the figures name them: a path or a system error as "...".
extern const std::string open_failure;
extern const std::string write_failure;
// The name of the fixed message a failed run ended with, as a line, or empty.
std::string fixed_message(const std::string &out, const std::string &err);

// --- figures -----------------------------------------------------------------------------------

std::string text_of(const std::optional<std::uint32_t> &code);
std::string without_cr(std::string text);
std::string format_ms(double ms);
std::string mib(std::uint64_t bytes);
double median(std::vector<long> values);
// "outcome: n; outcome: n" in the order of the names.
std::string counts_text(const std::map<std::string, size_t> &counts);

} // namespace stress

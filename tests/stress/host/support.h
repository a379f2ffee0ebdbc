// Host-side support of the stress suite: running programs and Wine, the reports of the
// Windows-side harness and watcher, the report of the test main library, and packing.
#pragma once

#include "support/host/wine.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stress {

namespace fs = std::filesystem;

// Paths of the tools, fixed when the suite is built; the Windows programs among them are staged
// in the sandbox (stage_tools) before the first run.
struct Tools {
    fs::path packer;
    fs::path harness;
    fs::path watch;
    fs::path plant;
    fs::path test_library; // run_code_test.dll
    fs::path fixture;      // the benchmark's fixture generator
};
const Tools &tools();
// Copies the Windows programs and the test library into FOLDER, below the sandbox, and runs them
// from there.
void stage_tools(const fs::path &folder);
using test_support::wine_command;

// Runs a host program with standard input from /dev/null and returns its exit status
// (-1 when it did not end normally) and its standard output. A program still running at the
// deadline is killed.
struct Ran {
    int status = -1;
    bool killed = false;
    std::string out;
};
constexpr unsigned tool_deadline_ms = 600000;
Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms = tool_deadline_ms);

// The host processes whose command line contains the text.
std::vector<int> processes_with(const std::string &text);

using test_support::windows_path;

// Decoding of the harness's line tokens: '%' and four hex digits stand for one UTF-16 unit.
std::u16string decode_token(const std::string &token);
std::string utf8(const std::u16string &text);
std::string decode_hex(const std::string &hex);
std::string hex_utf8(const std::string &text); // "hex:" form for the harness's values

// One run through tests/harness/harness.exe.
struct HarnessRequest {
    std::string command;                                          // raw command line
    std::vector<std::pair<std::string, std::string>> environment; // NAME, value as given
    std::vector<std::string> harness_pid_names;
    std::string directory;
    unsigned timeout_ms = 60000;
    // With an event time: end the process with TerminateProcess then, as a task manager does.
    int terminate_after_ms = -1;
};
struct HarnessResult {
    std::string report;
    std::optional<std::uint32_t> exit_code;
    long elapsed_ms = -1;
    bool timed_out = false;
    bool created = false;
    std::string out;
    std::string err;
};
HarnessResult run_harness(const HarnessRequest &request);

// One run through the suite's own watcher (tests/stress/windows/watch.cpp).
struct WatchRequest {
    std::string command;
    std::vector<std::pair<std::string, std::string>> environment;
    int event = -1;
    unsigned event_after_ms = 0;
    std::string event_marker;
    unsigned timeout_ms = 120000;
    bool sample = false;    // poll memory and handles
    bool terminate = false; // end the parent hard at the event's moment instead
};
struct Peak {
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
    unsigned handles = 0;
};
struct WatchResult {
    std::string report;
    std::optional<std::uint32_t> parent_exit;
    long parent_end_ms = -1;
    std::optional<std::uint32_t> child_exit;
    long child_end_ms = -1;
    bool child_seen = false;
    bool child_running = false;
    bool timed_out = false;
    long marker_ms = -1;
    long event_ms = -1;
    std::optional<Peak> parent_peak;
    std::optional<Peak> child_peak;
    std::string out;
};
WatchResult run_watch(const WatchRequest &request);

// What the test main library reported (tests/harness/test_app.cpp).
struct AppReport {
    bool started = false;  // run_code was entered: its first line is there
    bool complete = false; // it reached its "return" line
    std::u16string main_library;
    std::map<std::string, std::u16string> environment; // only the variables that were set
    std::vector<std::string> says;
    std::vector<std::pair<std::string, std::string>> lines;
};
AppReport parse_app_report(const std::string &output);

// Packs APP_DIR with the main library MAIN (a name in it) into OUTPUT, with the checksum and
// the further options given.
void pack(const fs::path &app_dir, const std::string &main, const fs::path &output,
          const std::vector<std::string> &options = {});

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);

// Names below a folder, relative, sorted; directories end in '/'.
std::vector<std::string> listing(const fs::path &folder);
std::string join(const std::vector<std::string> &items, const std::string &separator);

} // namespace stress

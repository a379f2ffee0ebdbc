// Host-side support of the stress suite: its tools, the harness as the suite asks it, the
// watcher and its report, and packing. Running programs, the harness's client, the test main
// library's report and texts are the shared host-side support.
#pragma once

#include "support/host/harness.hpp"
#include "support/host/process.hpp"
#include "support/host/text.hpp"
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
    fs::path default_handling;        // Wine's default handling meeting user32's first load
    fs::path test_library;            // run_code_test.dll
    fs::path test_program;            // the same test application as a program main
    fs::path test_program_dependency; // the library it imports
    fs::path fixture;                 // the benchmark's fixture generator
};
const Tools &tools();
// Copies the Windows programs and the test application into FOLDER, below the sandbox, and runs
// them from there.
void stage_tools(const fs::path &folder);
using test_support::wine_command;

using test_support::AppReport;
using test_support::decode_hex;
using test_support::decode_token;
using test_support::hex32;
using test_support::parse_app_report;
using test_support::processes_with;
using test_support::Ran;
using test_support::read_file;
using test_support::run_program;
using test_support::tool_deadline_ms;
using test_support::utf16;
using test_support::utf8;
using test_support::windows_path;
using test_support::write_file;

// One run through tests/harness/harness.exe, as the suite asks for it: texts in UTF-8.
struct HarnessRequest {
    std::string command;                                          // raw command line
    std::vector<std::pair<std::string, std::string>> environment; // NAME, value
    std::vector<std::string> harness_pid_names;
    std::string directory;
    unsigned timeout_ms = 60000;
    // With an event time: end the process with TerminateProcess then, as a task manager does.
    int terminate_after_ms = -1;
};
using HarnessResult = test_support::Result;
HarnessResult run_harness(const HarnessRequest &request);

// One run through the suite's own watcher (tests/stress/windows/watch.cpp).
struct WatchRequest {
    std::string command;
    std::vector<std::pair<std::string, std::string>> environment;
    int event = -1;
    unsigned event_after_ms = 0;
    std::string event_marker;
    // The event's delay counts from the moment this folder first holds an entry instead.
    std::optional<fs::path> event_after_entry_in;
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
    std::optional<unsigned> create_error;
    std::optional<std::uint32_t> parent_exit;
    long parent_end_ms = -1;
    std::optional<std::uint32_t> child_exit;
    long child_end_ms = -1;
    bool child_seen = false;
    bool child_running = false;
    bool timed_out = false;
    long marker_ms = -1;
    long entry_ms = -1;
    long event_ms = -1;
    std::optional<Peak> parent_peak;
    std::optional<Peak> child_peak;
    std::string out;
};
// Started again, at most twice, when Wine failed to create the launcher or its child.
WatchResult run_watch(const WatchRequest &request);

// Packs APP_DIR with the main MAIN (a name in it, a library or a program) into OUTPUT, with the
// checksum and the further options given.
void pack(const fs::path &app_dir, const std::string &main, const fs::path &output,
          const std::vector<std::string> &options = {});

// Names below a folder, relative, sorted; directories end in '/'.
std::vector<std::string> listing(const fs::path &folder);
std::string join(const std::vector<std::string> &items, const std::string &separator);

} // namespace stress

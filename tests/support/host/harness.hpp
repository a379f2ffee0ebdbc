// The client of the Windows-side harness (tests/harness/README.md) and the report of the test
// main library (tests/harness/test_app.cpp), for every host-side test that runs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// What the harness is asked to do.
struct Request {
    std::string application; // Windows path; empty: taken from the command line
    std::u16string command;  // the raw command line
    // TEMP and TMP, when not empty; the command then goes in a file beside it, which also
    // carries command lines longer than the harness's own can.
    fs::path temp;
    std::vector<std::pair<std::string, std::optional<std::u16string>>> environment; // none: unset
    std::vector<std::string> harness_pid_names;
    std::string directory;       // Windows path
    std::string move_program_to; // Windows path
    bool no_std_handles = false;
    int event = -1;
    unsigned event_after_ms = 0;
    std::string event_marker;
    bool event_to_all = true;
    bool terminate_at_event = false; // end the started process hard instead of the event
    // End the started process hard this long after the event, as the system ends one after a
    // console close or the session's end; -1: never.
    int terminate_after_event_ms = -1;
    unsigned timeout_ms = 60000;
};

struct Entry {
    bool directory = false;
    std::uint64_t size = 0;
    std::u16string path; // relative to the temp folder
};

struct Result {
    std::string report; // the harness's whole report, for failure messages
    // Whether the report is whole: the harness ended normally and said how the run ended.
    bool complete = false;
    std::string harness_error; // what the harness itself failed at
    std::vector<std::u16string> parse;
    std::optional<unsigned> create_error;
    unsigned started_pid = 0;
    std::optional<std::uint32_t> exit_code;
    long elapsed_ms = -1;
    long event_ms = -1;
    std::vector<unsigned> event_pids;
    std::map<unsigned, std::string> descendants; // pid: exit code in hex, or "running"
    std::string out;
    std::string err;
    bool timed_out = false;
    std::vector<Entry> temp_before;
    std::vector<Entry> temp_after;
};

// One run of `harness` (harness.exe, below the sandbox) under Wine; started again, at most
// twice, when Wine failed to create the launcher or its child.
Result run_harness(const fs::path &harness, const Request &request);

// What Wine failed to create in a run that never reached the application (see
// wine_start.hpp), or nothing: the program that started it could not create it
// (`create_error`; said as "`starter` could not create it"), or the launcher ended with its
// launch-failure message for that failure at the start of `err` (said as that line).
std::optional<std::string> wine_create_failure_in(std::optional<unsigned> create_error,
                                                  std::optional<std::uint32_t> exit_code,
                                                  const std::string &err,
                                                  const std::string &starter);

// The system's text for an error number, as FormatMessageA gives it, trailing line ends
// removed: the third part of the launcher's system-error form.
std::string system_message(const fs::path &harness, unsigned number);

// The report of the test main library.
struct AppReport {
    bool started = false; // run_code was entered: its first line is there
    unsigned pid = 0;
    std::u16string module;
    std::u16string command_line;
    std::vector<std::u16string> argv;
    std::u16string main_library;
    std::map<std::string, std::optional<std::u16string>> environment; // none: unset
    std::vector<std::string> says;                                    // "@say" texts, UTF-8
    std::vector<std::pair<std::string, std::string>> lines;           // every line, split
    bool complete = false;                                            // "return" was reached

    // The rest of the first line with this label, if there is one.
    std::optional<std::string> first(const std::string &label) const;
};

AppReport parse_app_report(const std::string &output);

} // namespace test_support

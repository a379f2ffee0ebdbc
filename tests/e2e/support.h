// Host-side support for the end-to-end tests: the test applications and their packing, the
// Windows-side harness and its report, and the report of the test main library.
#pragma once

#include "support/host/wine.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

std::u16string utf16(const std::string &utf8);
std::string utf8(const std::u16string &text);

using test_support::windows_path;

// Stages the harness's programs and every test application, and packs each application,
// replacing what an earlier run left.
void prepare_apps();
// The packed executable of a test application (see apps in support.cpp); packs it first when
// the suite was started without --prepare.
fs::path packed_app(const std::string &name);
// The folder a test application was packed from.
fs::path app_source(const std::string &name);
// A file of the harness (tests/harness), staged in the sandbox.
fs::path harness_file(const std::string &name);
// The certificate the "signed" application was signed with.
fs::path signing_certificate();

// A host program's exit code (-1 when a signal ended it) and standard output.
struct HostRun {
    int exit_code;
    std::string out;
};
HostRun run_host_program(const std::vector<std::string> &arguments);

// A fresh folder for the running test, with an empty temp folder inside.
struct Scratch {
    fs::path root;
    fs::path temp;
};
Scratch make_scratch();

// What the harness is asked to do; see tests/harness/README.md.
struct Request {
    std::string application; // Windows path; empty: taken from the command line
    std::u16string command;
    fs::path temp;                                                                  // TEMP and TMP
    std::vector<std::pair<std::string, std::optional<std::u16string>>> environment; // none: unset
    std::vector<std::string> harness_pid_names;
    std::string directory;
    std::string move_program_to; // Windows path
    bool no_std_handles = false;
    int event = -1;
    unsigned event_after_ms = 0;
    std::string event_marker;
    bool event_to_all = true;
    bool terminate_at_event = false; // end the started process hard instead of the event
    unsigned timeout_ms = 60000;
};

struct Entry {
    bool directory = false;
    std::uint64_t size = 0;
    std::u16string path; // relative to the temp folder
};

struct Result {
    std::string report; // the harness's whole report, for failure messages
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

Result run_harness(const Request &request);

// The system's text for an error number, as FormatMessageA gives it, trailing line ends
// removed: the third part of the launcher's system-error form.
std::string system_message(unsigned number);

// A request that starts a packed test application by its full path, quoted, with the given
// text behind it as the rest of the raw command line.
Request app_request(const std::string &app, const std::u16string &arguments,
                    const Scratch &scratch);

// Whether a stream holds exactly this text as one line (the runtime's text mode may write the
// line end as CR LF).
bool is_one_line(const std::string &stream, const std::string &text);

// The report of the test main library (tests/harness/test_app.cpp).
struct AppReport {
    unsigned pid = 0;
    std::u16string module;
    std::u16string command_line;
    std::vector<std::u16string> argv;
    std::u16string main_library;
    std::map<std::string, std::optional<std::u16string>> environment; // none: unset
    std::vector<std::pair<std::string, std::string>> lines;           // every line, split
    bool complete = false;                                            // "return" was reached

    // The rest of the first line with this label, if there is one.
    std::optional<std::string> first(const std::string &label) const;
};

AppReport parse_app_report(const std::string &output);
std::u16string decode_token(const std::string &token);
std::string decode_hex(const std::string &hex);
std::string hex32(std::uint32_t value);

// Top-level entries of a temp listing that look like unpack directories.
std::vector<std::u16string> unpack_directories(const std::vector<Entry> &listing);
std::u16string parent_of(const std::u16string &windows_path);

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);

} // namespace e2e

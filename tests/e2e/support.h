// Host-side support for the end-to-end tests: the test applications and their packing, the
// Windows-side harness and its report, and the report of the test main library.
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

namespace e2e {

namespace fs = std::filesystem;

// The shared host-side support, under the names the tests use.
using test_support::AppReport;
using test_support::decode_hex;
using test_support::decode_token;
using test_support::Entry;
using test_support::hex32;
using test_support::parse_app_report;
using test_support::Ran;
using test_support::read_file;
using test_support::Request;
using test_support::Result;
using test_support::run_program;
using test_support::RunOptions;
using test_support::tree_contents;
using test_support::utf16;
using test_support::utf8;
using test_support::windows_path;
using test_support::write_file;

// Stages the harness's programs and every test application, and packs each application,
// replacing what an earlier run left.
void prepare_apps();
// Deterministic content that does not compress, so that a failure can be reproduced byte for
// byte.
std::string random_bytes(size_t count, unsigned seed);
// Packs the folder `source` with its main library `main` into `output`, as the company, product
// and version every test application has unless the further options name their own; throws
// with what onefile-pack said when it fails.
void pack_app(const fs::path &source, const std::string &main, const fs::path &output,
              const std::vector<std::string> &options = {});
// The packed executable of a test application (see apps in support.cpp); packs it first when
// the suite was started without --prepare.
fs::path packed_app(const std::string &name);
// The folder a test application was packed from.
fs::path app_source(const std::string &name);
// A file of the harness (tests/harness), staged in the sandbox.
fs::path harness_file(const std::string &name);
// The certificate the "signed" application was signed with.
fs::path signing_certificate();

// A fresh folder for the running test, with an empty temp folder inside.
struct Scratch {
    fs::path root;
    fs::path temp;
};
Scratch make_scratch();

// A run of the staged harness; throws when its report is not whole.
Result run_harness(const Request &request);

// What Windows reads of an executable's version block and resources, as the test application's
// @version-info reports it when run from the executable: each of "version-fixed", "version-KEY"
// for the texts of the version block (in UTF-8), "manifest", "icon-group" and "icon" that the
// report holds, with its value. Throws when the run fails.
std::map<std::string, std::string> version_info(const fs::path &executable, const Scratch &scratch);

// The system's text for an error number, as the staged harness asks FormatMessageA for it.
std::string system_message(unsigned number);

// A request that starts a packed test application by its full path, quoted, with the given
// text behind it as the rest of the raw command line.
Request app_request(const std::string &app, const std::u16string &arguments,
                    const Scratch &scratch);
// The same for an executable at the given place (a copy of one, for instance).
Request app_request_at(const fs::path &executable, const std::u16string &arguments,
                       const Scratch &scratch);

// A request that delivers the console event to the launcher and the application alike, as a
// console delivers it to every process attached to it, once the application has run
// `commands` and said "ready"; it then runs `then`.
Request event_request(const std::string &app, int event, const std::u16string &commands,
                      const Scratch &scratch, const std::u16string &then = u"@sleep=30000");

// Whether a stream holds exactly this text as one line (the runtime's text mode may write the
// line end as CR LF).
bool is_one_line(const std::string &stream, const std::string &text);

// Top-level entries of a temp listing that look like unpack directories.
std::vector<std::u16string> unpack_directories(const std::vector<Entry> &listing);
std::u16string parent_of(const std::u16string &windows_path);

} // namespace e2e

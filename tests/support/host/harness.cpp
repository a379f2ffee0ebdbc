/*
 * Turns a Request into a command line for the Windows-side program, runs it under Wine and reads
 * the labelled lines it prints back into a Result. run_harness goes through run_until_created,
 * which calls run_harness_once for an attempt and asks wine_create_failure_in whether Wine failed
 * to create a process. system_message runs the same program for a single lookup, and
 * parse_app_report splits the test library's output with the same report_lines. A number that
 * cannot be parsed throws from the standard conversion and ends the parse.
 */
#include "support/host/harness.hpp"

#include "support/host/process.hpp"
#include "support/host/text.hpp"
#include "support/host/wine.hpp"
#include "support/host/wine_start.hpp"

#include "common/messages.h"

#include <atomic>
#include <sstream>

namespace test_support {

namespace {

// Exit codes are written "0x...", process IDs in decimal; "unknown" when there is none.
std::optional<unsigned long> parse_number(const std::string &text) {
    // Base 0 lets the prefix choose: "0x1f" and "31" both give 31, but a leading zero means octal,
    // so "010" gives 8.
    if (text == "unknown") {
        return std::nullopt;
    }
    return std::stoul(text, nullptr, 0);
}

// The line is KIND, SIZE, PATH, with SIZE absent for a directory, so the kind must be read first.
// Extraction stops at a blank, so the path has to be an encoded token without any.
Entry parse_entry(const std::string &rest) {
    Entry entry;
    std::istringstream fields(rest);
    std::string kind;
    fields >> kind;
    entry.directory = kind == "d";
    if (!entry.directory) {
        fields >> entry.size;
    }
    std::string token;
    fields >> token;
    entry.path = decode_token(token);
    return entry;
}

// Makes one attempt. The arguments are built afresh per call, so an attempt with a temp folder
// also writes a command file of its own.
Result run_harness_once(const fs::path &harness, const Request &request) {
    std::vector<std::string> arguments = wine_command(harness);
    auto option = [&](const std::string &name, const std::string &value) {
        arguments.push_back(name);
        arguments.push_back(value);
    };
    if (request.temp.empty()) {
        option("--command", harness_text(utf8(request.command)));
    } else {
        // A file per request: concurrent requests of one test share its folder.
        static std::atomic<unsigned> requests{0};
        // The parent folder keeps the file out of the folder the program gets as TEMP. This needs
        // a path without a trailing slash, for which parent_path would return the folder itself.
        // The counter is atomic, so threads of this process get different names: command.0.txt,
        // command.1.txt.
        fs::path command_file =
            request.temp.parent_path() / ("command." + std::to_string(requests++) + ".txt");
        write_file(command_file, utf8(request.command));
        option("--command-file", harness_text(windows_path(command_file)));
    }
    if (!request.application.empty()) {
        option("--application", harness_text(request.application));
    }
    if (!request.temp.empty()) {
        std::string temp = windows_path(request.temp);
        option("--set", "TEMP=" + harness_text(temp));
        option("--set", "TMP=" + harness_text(temp));
    }
    // An empty string still sets the variable, as "NAME="; only a missing value unsets it.
    for (const auto &[name, value] : request.environment) {
        if (value) {
            option("--set", name + "=" + harness_text(utf8(*value)));
        } else {
            option("--unset", name);
        }
    }
    for (const auto &name : request.harness_pid_names) {
        option("--set-harness-pid", name);
    }
    if (!request.move_program_to.empty()) {
        option("--move-program-to", harness_text(request.move_program_to));
    }
    if (!request.directory.empty()) {
        option("--directory", harness_text(request.directory));
    }
    if (request.no_std_handles) {
        arguments.push_back("--no-std-handles");
    }
    // A negative event leaves out everything in this block, so the marker and both terminate
    // settings have no effect without an event number.
    if (request.event >= 0) {
        option("--event", std::to_string(request.event));
        option("--event-after-ms", std::to_string(request.event_after_ms));
        if (!request.event_marker.empty()) {
            option("--event-after-marker", harness_text(request.event_marker));
        }
        option("--event-to", request.event_to_all ? "all" : "started");
        if (request.terminate_at_event) {
            arguments.push_back("--terminate-at-event");
        }
        // Zero is a real delay here, so the test for "never" is on negative values.
        if (request.terminate_after_event_ms >= 0) {
            option("--terminate-after-event-ms", std::to_string(request.terminate_after_event_ms));
        }
    }
    // The default of 60000 gives run_program below a deadline of 90000 ms.
    option("--timeout-ms", std::to_string(request.timeout_ms));

    // The harness ends itself at its timeout; the deadline is for a harness that cannot.
    Ran ran = run_program(arguments, request.timeout_ms + 30000, "end");
    Result result;
    result.report = ran.out;
    // Repeated labels add to the lists, while for single values the last line wins, except for the
    // harness error. Labels not listed here are skipped but stay readable in result.report.
    for (const auto &[label, rest] : report_lines(ran.out)) {
        if (label == "parse") {
            // Drops the first word and decodes the rest. Without a blank, find gives npos, npos +
            // 1 wraps to 0, and the whole text is decoded.
            result.parse.push_back(decode_token(rest.substr(rest.find(' ') + 1)));
        } else if (label == "create-error") {
            result.create_error = static_cast<unsigned>(*parse_number(rest));
        } else if (label == "started") {
            result.started_pid = static_cast<unsigned>(*parse_number(rest));
        } else if (label == "exit-code") {
            // "unknown" leaves exit_code empty, and the result then counts as complete only with a
            // create error.
            if (auto code = parse_number(rest)) {
                result.exit_code = static_cast<std::uint32_t>(*code);
            }
        } else if (label == "elapsed-ms") {
            result.elapsed_ms = std::stol(rest);
        } else if (label == "event") {
            // The fields are TYPE, MS, PID: "1 250 4321" sets event_ms to 250 and adds process
            // 4321. With several event lines the process IDs collect, but event_ms keeps the last
            // time.
            std::istringstream fields(rest);
            int type = 0;
            unsigned pid = 0;
            fields >> type >> result.event_ms >> pid;
            result.event_pids.push_back(pid);
        } else if (label == "descendant") {
            size_t blank = rest.find(' ');
            result.descendants[static_cast<unsigned>(std::stoul(rest.substr(0, blank)))] =
                rest.substr(blank + 1);
        } else if (label == "stdout") {
            result.out = decode_hex(rest);
        } else if (label == "stderr") {
            result.err = decode_hex(rest);
        } else if (label == "timeout") {
            result.timed_out = true;
        } else if (label == "temp-before") {
            result.temp_before.push_back(parse_entry(rest));
        } else if (label == "temp-after") {
            result.temp_after.push_back(parse_entry(rest));
        } else if (label == "harness-error" && result.harness_error.empty()) {
            // Later errors may only follow from the first, so the first is kept.
            result.harness_error = rest;
        }
    }
    // The optionals are tested for presence, not value, so exit code 0 counts. A harness killed at
    // the deadline has status -1 and is never complete.
    result.complete = ran.status == 0 && (result.exit_code || result.create_error);
    return result;
}

} // namespace

std::optional<std::string> wine_create_failure_in(std::optional<unsigned> create_error,
                                                  std::optional<std::uint32_t> exit_code,
                                                  const std::string &err,
                                                  const std::string &starter) {
    if (create_error == wine_create_failure) {
        return starter + " could not create it";
    }
    // The exit code alone is not proof, since an application may return 2 as well, so the message
    // must also stand at the very start of err. Searching with rfind from position 0 is a prefix
    // test.
    if (exit_code == 2u && err.rfind(wine_create_failure_message(message_launch_failed), 0) == 0) {
        // Without a line end, find gives npos and the whole text is returned.
        return err.substr(0, err.find('\n'));
    }
    return std::nullopt;
}

// Only a failure to create a process is named as a reason to start again; a timeout by itself
// comes back to the caller in the Result.
Result run_harness(const fs::path &harness, const Request &request) {
    return run_until_created(
        utf8(request.command), [&] { return run_harness_once(harness, request); },
        [](const Result &result) {
            return wine_create_failure_in(result.create_error, result.exit_code, result.err,
                                          "the harness");
        });
}

// The exit status is not looked at: the labelled line alone decides, and its absence throws with
// the output attached.
std::string system_message(const fs::path &harness, unsigned number) {
    std::vector<std::string> arguments = wine_command(harness);
    arguments.insert(arguments.end(), {"--system-message", std::to_string(number)});
    Ran ran = run_program(arguments);
    for (const auto &[label, rest] : report_lines(ran.out)) {
        if (label == "system-message") {
            return decode_hex(rest);
        }
    }
    throw std::runtime_error("the harness gave no system message:\n" + ran.out);
}

// Searches in output order, so the earliest of several equal labels wins. A label with nothing
// after it gives an empty string, which differs from no value.
std::optional<std::string> AppReport::first(const std::string &label) const {
    for (const auto &[key, rest] : lines) {
        if (key == label) {
            return rest;
        }
    }
    return std::nullopt;
}

// Accepts output that was cut short: the fields reached are filled and complete stays false until
// a "return" line is seen.
AppReport parse_app_report(const std::string &output) {
    AppReport report;
    report.lines = report_lines(output);
    for (const auto &[label, rest] : report.lines) {
        if (label == "pid") {
            report.started = true;
            report.pid = static_cast<unsigned>(std::stoul(rest, nullptr, 0));
        } else if (label == "module") {
            report.module = decode_token(rest);
        } else if (label == "command-line") {
            report.command_line = decode_token(rest);
        } else if (label == "arg") {
            // The word before the token is dropped unchecked, so argv follows the order of the
            // lines.
            report.argv.push_back(decode_token(rest.substr(rest.find(' ') + 1)));
        } else if (label == "main-library") {
            report.main_library = decode_token(rest);
        } else if (label == "say") {
            report.says.push_back(utf8(decode_token(rest)));
        } else if (label == "env") {
            // A name with no blank after it was set to an empty value: "NAME" alone is stored as
            // NAME with u"".
            size_t blank = rest.find(' ');
            report.environment[rest.substr(0, blank)] =
                blank == std::string::npos ? u"" : decode_token(rest.substr(blank + 1));
        } else if (label == "env-unset") {
            // The name is stored with no value, so a variable reported as unset can be told from
            // one that was not reported.
            report.environment[rest] = std::nullopt;
        } else if (label == "return") {
            report.complete = true;
        }
    }
    return report;
}

} // namespace test_support

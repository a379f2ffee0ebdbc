#include "support.h"

#include "support/host/wine_start.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace stress {

namespace {

Tools paths = {ONEFILE_STRESS_PACKER,
               ONEFILE_STRESS_HARNESS,
               ONEFILE_STRESS_WATCH,
               ONEFILE_STRESS_PLANT,
               ONEFILE_STRESS_DEFAULT_HANDLING,
               ONEFILE_STRESS_TEST_DLL,
               ONEFILE_STRESS_TEST_PROGRAM,
               ONEFILE_STRESS_TEST_PROGRAM_DEPENDENCY,
               ONEFILE_STRESS_FIXTURE};

} // namespace

const Tools &tools() {
    return paths;
}

void stage_tools(const fs::path &folder) {
    fs::create_directories(folder);
    for (fs::path *program :
         {&paths.harness, &paths.watch, &paths.plant, &paths.default_handling, &paths.test_library,
          &paths.test_program, &paths.test_program_dependency}) {
        fs::path staged = folder / program->filename();
        fs::copy_file(*program, staged, fs::copy_options::overwrite_existing);
        *program = staged;
    }
}

namespace {

std::uint32_t parse_code(const std::string &text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

} // namespace

HarnessResult run_harness(const HarnessRequest &request) {
    test_support::Request shared;
    shared.command = utf16(request.command);
    for (const auto &[name, value] : request.environment) {
        shared.environment.emplace_back(name, utf16(value));
    }
    shared.harness_pid_names = request.harness_pid_names;
    shared.directory = request.directory;
    if (request.terminate_after_ms >= 0) {
        shared.event = 0;
        shared.event_after_ms = static_cast<unsigned>(request.terminate_after_ms);
        shared.terminate_at_event = true;
    }
    shared.timeout_ms = request.timeout_ms;
    return test_support::run_harness(tools().harness, shared);
}

namespace {

std::vector<std::string> watch_command(const WatchRequest &request) {
    std::vector<std::string> argv = wine_command(tools().watch);
    for (const auto &[name, value] : request.environment) {
        argv.insert(argv.end(), {"--set", name + "=" + value});
    }
    if (request.event >= 0) {
        argv.insert(argv.end(), {"--event", std::to_string(request.event), "--event-after-ms",
                                 std::to_string(request.event_after_ms)});
        if (!request.event_marker.empty()) {
            argv.insert(argv.end(), {"--event-after-marker", request.event_marker});
        }
        if (request.event_after_entry_in) {
            argv.insert(argv.end(),
                        {"--event-after-entry-in", windows_path(*request.event_after_entry_in)});
        }
    }
    if (request.sample) {
        argv.insert(argv.end(), {"--sample", "yes"});
    }
    if (request.terminate) {
        argv.insert(argv.end(), {"--terminate", "yes"});
    }
    argv.insert(argv.end(),
                {"--timeout-ms", std::to_string(request.timeout_ms), "--command", request.command});
    return argv;
}

WatchResult parse_watch_report(const std::string &report) {
    WatchResult result;
    result.report = report;
    for (const auto &[label, rest] : test_support::report_lines(result.report)) {
        std::istringstream fields(rest);
        if (label == "parent-exit" || label == "child-exit") {
            std::string code;
            long at = -1;
            fields >> code >> at;
            std::optional<std::uint32_t> value;
            if (code != "unknown") {
                value = parse_code(code);
            }
            (label == "parent-exit" ? result.parent_exit : result.child_exit) = value;
            (label == "parent-exit" ? result.parent_end_ms : result.child_end_ms) = at;
        } else if (label == "create-error") {
            result.create_error = static_cast<unsigned>(std::stoul(rest));
        } else if (label == "child") {
            result.child_seen = true;
        } else if (label == "child-running") {
            result.child_running = true;
        } else if (label == "timeout") {
            result.timed_out = true;
        } else if (label == "marker") {
            result.marker_ms = std::stol(rest);
        } else if (label == "entry") {
            result.entry_ms = std::stol(rest);
        } else if (label == "event" && result.event_ms < 0) {
            int type = 0;
            fields >> type >> result.event_ms;
        } else if (label == "peak") {
            std::string role;
            std::string word;
            Peak peak;
            fields >> role >> word >> peak.working_set >> word >> peak.private_bytes >> word >>
                peak.handles;
            (role == "parent" ? result.parent_peak : result.child_peak) = peak;
        } else if (label == "stdout") {
            result.out = decode_hex(rest);
        }
    }
    return result;
}

WatchResult run_watch_once(const WatchRequest &request) {
    return parse_watch_report(run_program(watch_command(request), request.timeout_ms + 30000).out);
}

} // namespace

WatchResult run_watch(const WatchRequest &request) {
    return test_support::run_until_created(
        request.command, [&] { return run_watch_once(request); },
        [](const WatchResult &result) {
            return test_support::wine_create_failure_in(result.create_error, result.parent_exit,
                                                        result.out, "the watcher");
        });
}

void pack(const fs::path &app_dir, const std::string &main, const fs::path &output,
          const std::vector<std::string> &options) {
    std::vector<std::string> command = {
        tools().packer.string(), "pack",      "--quiet", "--main",        main,      "--company",
        "Quelvo Stress",         "--product", "Stress",  "--app-version", "1.0.0.0", "--output",
        output.string()};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(app_dir.string());
    Ran ran = run_program(command);
    if (ran.status != 0) {
        throw std::runtime_error("onefile-pack failed for " + app_dir.string());
    }
}

std::vector<std::string> listing(const fs::path &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = fs::relative(it->path(), folder).string();
        names.push_back(it->is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string> &items, const std::string &separator) {
    std::string text;
    for (const auto &item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

} // namespace stress

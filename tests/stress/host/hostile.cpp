// 4: hostile environments. Temp folders that are missing, read-only, full, oddly named or too
// long; handshake variables preset to hostile values; a second start with a changed run value; an
// unpack directory predicted and made before the run. Each case states its designed outcome.

#include "groups.h"

#include <onefile/run_names.h>

#include "common/messages.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace stress {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Looks only at the top level of the sandbox and keeps the bare names. The result serves as a
// snapshot: group_hostile takes one before its first case, and drive_root compares a second one
// with it.
std::vector<std::string> root_unpack_directories() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(test_support::sandbox())) {
        std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the very start of the name, so
        // this is a prefix test; a name with the prefix further in is passed over.
        if (name.rfind(ONEFILE_RUN_NAME_PREFIX, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// Builds the outcome text of a case. A complete application report needs no more than a remark;
// otherwise the start of each non-empty stream is quoted, since a refusal by the launcher shows
// itself there.
std::string describe(const HarnessResult &result) {
    AppReport app = parse_app_report(result.out);
    std::string text = "exit " + text_of(result.exit_code);
    if (app.complete) {
        text += ", application ran";
    } else {
        std::string out = without_cr(result.out);
        std::string err = without_cr(result.err);
        // Each stream is cut to 160 bytes, so that a flood of output can't swamp the one-line
        // outcome.
        if (!out.empty()) {
            text += ", stdout '" + out.substr(0, 160) + "'";
        }
        if (!err.empty()) {
            text += ", stderr '" + err.substr(0, 160) + "'";
        }
    }
    return text;
}

// A tmpfs mounted over `dir`; unmounted when the value goes.
struct Mount {
    fs::path dir;
    // Tells the destructor whether there is anything to unmount, and the cases whether they can
    // run at all.
    bool mounted = false;
    // Filled only when the mount was refused; the cases then show it as the reason for skipping.
    std::string why_not;
    // The folder is made first because mount needs an existing mount point. A refusal doesn't
    // throw: it is kept in `mounted` and `why_not`, and the caller must look at `mounted` before
    // relying on the file system.
    Mount(const fs::path &where, const std::string &options) : dir(where) {
        fs::create_directories(dir);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) {
            why_not =
                std::string("mount -t tmpfs -o ") + options + " refused: " + std::strerror(errno);
        }
    }
    // Changes the existing mount in place with MS_REMOUNT, so the call makes sense only after a
    // successful mount.
    void read_only() {
        mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
    }
    // Each successful mount should have exactly one Mount object: a copy would unmount the same
    // directory again when it goes.
    ~Mount() {
        if (mounted) {
            // MNT_DETACH takes the mount out of the tree at once, even while a process still holds
            // something open in it; a plain unmount would fail as busy.
            umount2(dir.c_str(), MNT_DETACH);
        }
    }
};

// Runs `exe` once under the harness, asking for exit code 0. `temp_value` is a Windows path and
// goes into both TEMP and TMP, because Windows looks at TMP before TEMP and an inherited TMP would
// otherwise win.
HarnessResult run_in_temp(const std::string &temp_value, const fs::path &exe) {
    HarnessRequest request;
    request.command = quoted(exe) + " @exit=0";
    request.environment = {{"TEMP", temp_value}, {"TMP", temp_value}};
    request.timeout_ms = 30000;
    return run_harness(request);
}

// --- temp folders ------------------------------------------------------------------------------

HostileCase missing_temp(const fs::path &root, const Apps &apps) {
    // Two levels are absent, `missing` and `temp` below it, so creating just the last folder would
    // not be enough.
    fs::path temp = root / "missing" / "temp";
    HarnessResult result = run_in_temp(windows_path(temp), apps.small_exe);
    // Lists from `missing` rather than from `temp`, so that the temp folder itself shows up if it
    // stays. Either nothing or the single entry `temp/` passes; anything more fails the case.
    std::vector<std::string> left = listing(root / "missing");
    bool ran = parse_app_report(result.out).complete && result.exit_code == 0u;
    return {"temp folder missing", "a normal run; the missing folders are made on the way",
            describe(result) +
                "; afterwards below it: " + (left.empty() ? "nothing" : join(left, ", ")),
            ran && (left.empty() || left == std::vector<std::string>{"temp/"})};
}

HostileCase read_only_temp(const fs::path &root, const Apps &apps) {
    // The object lives to the end of the function, so the folder stays mounted during the run.
    Mount ro(root / "read-only", "size=1m");
    if (!ro.mounted) {
        // A host that doesn't allow mounting gets a skipped case with ok set to true: it is
        // recorded with its reason but adds no finding.
        return {"temp folder read-only", "skipped", "skipped: " + ro.why_not, true};
    }
    ro.read_only();
    HarnessResult result = run_in_temp(windows_path(ro.dir), apps.small_exe);
    std::string message = fixed_message(result.out, result.err);
    // The whole message is compared, its line end included, so extra output beside the expected
    // line fails the case as well.
    return {"temp folder read-only (tmpfs mounted ro)", "exit 2, \"" + open_failure + "\"",
            describe(result), result.exit_code == 2u && message == open_failure + "\n"};
}

// The 4 MiB tmpfs stands for a full disk, which works only while the medium payload needs more
// room than that; with a smaller one the writes would fit and the run would succeed.
HostileCase full_temp(const fs::path &root, const Apps &apps) {
    Mount full(root / "full", "size=4m");
    if (!full.mounted) {
        return {"temp folder full", "skipped", "skipped: " + full.why_not, true};
    }
    HarnessResult result = run_in_temp(windows_path(full.dir), apps.medium_exe);
    std::string message = fixed_message(result.out, result.err);
    // Must be listed while the tmpfs is still mounted. Once `full` goes, the path shows the folder
    // underneath, which says nothing about what the run left.
    std::vector<std::string> left = listing(full.dir);
    return {"temp folder full (4 MiB tmpfs, " + mib(apps.medium_bytes) + " payload)",
            "exit 2, \"" + std::string(message_write_failed) + "\" with error 112, nothing left",
            describe(result) + "; " + std::to_string(left.size()) + " entries left",
            result.exit_code == 2u && message == write_failure + "\n" && left.empty()};
}

HostileCase non_ascii_temp(const fs::path &root, const Apps &apps) {
    fs::path temp = root / u8"temp dir ü 日本 ✓";
    fs::create_directories(temp);
    HarnessResult result = run_in_temp(windows_path(temp), apps.small_exe);
    AppReport app = parse_app_report(result.out);
    std::vector<std::string> left = listing(temp);
    // A normal exit alone would not show that this folder was used. The reported library path must
    // hold the exact folder name followed directly by an unpack directory, which also shows that
    // the characters came through unchanged.
    bool inside = utf8(app.main_library).find(u8"temp dir ü 日本 ✓\\onefile_") != std::string::npos;
    return {"temp folder with spaces and non-ASCII", "a normal run, nothing left",
            describe(result) + ", unpacked to " + utf8(app.main_library) + ", " +
                std::to_string(left.size()) + " entries left",
            app.complete && result.exit_code == 0u && inside && left.empty()};
}

// --- long temp paths ---------------------------------------------------------------------------

// Long temp paths need the watcher: the harness itself asks for the temp folder. Wine's
// GetTempPathW delivers nothing for a TEMP of more than MAX_PATH units; the expansion of
// {TEMP} then fails with its message and the abort. Under Wine no temp path reaches the
// 4096-unit bounds.
struct LongCase {
    std::string name;
    // Length of the whole Windows path, the part above the padding included; long_temp fills up to
    // it.
    size_t length;
    std::string expected;
    // Judges the run; cases with the same designed outcome share one function.
    std::function<bool(const WatchResult &)> check;
};

// Three things must hold together: an exit code of an abort, no sign that the application started,
// and the expansion message in the output. The code is either 0xC0000409, the Windows status of a
// fail-fast end, or 3, with which abort() ends in Microsoft's C runtime.
bool aborted(const WatchResult &r) {
    const std::string expand_failed = std::string(message_expand_failed_before) +
                                      ONEFILE_UNPACK_TEMPLATE + message_expand_failed_after;
    return (r.parent_exit == 0xC0000409u || r.parent_exit == 3u) &&
           !parse_app_report(r.out).started && r.out.find(expand_failed) != std::string::npos;
}

std::vector<LongCase> long_cases() {
    return {
        {"temp path of 250 units", 250, "a normal run in it",
         [](const WatchResult &r) {
             // The padding folders made by long_temp consist of the letter d, so `\ddd` in the
             // library's path shows that it was unpacked below the long folder and not somewhere
             // else.
             return r.parent_exit == 0u &&
                    utf8(parse_app_report(r.out).main_library).find("\\ddd") != std::string::npos;
         }},
        {"temp path of 300 units (beyond MAX_PATH)", 300,
         "GetTempPathW delivers nothing: \"" + std::string(message_expand_failed_before) + "..." +
             message_expand_failed_after + "\", the abort, nothing unpacked",
         aborted},
        {"temp path of 4080 units (the unpack directory would exceed 4096)", 4080,
         "as for 300 units", aborted},
        {"temp path of 5000 units (beyond the buffer)", 5000, "as for 300 units", aborted},
    };
}

// Pads the path of `long` with folders of d's until it has exactly c.length characters, runs the
// small application there and lets c.check judge. A base path that is already longer is left as it
// is, so `root` has to be short enough for the smallest case.
HostileCase long_temp(const fs::path &root, const Apps &apps, const LongCase &c) {
    std::string temp = windows_path(root / "long");
    fs::path host = root / "long";
    while (temp.size() < c.length) {
        // The 1 taken off is for the backslash. From a base of 40 characters to 250: the first
        // segment has 200, giving 241, the second 250 - 241 - 1 = 8, giving 250. The cap of 200
        // keeps each folder name below the usual limit of 255 bytes.
        std::string segment(std::min<size_t>(200, c.length - temp.size() - 1), 'd');
        temp += "\\" + segment;
        // Kept in step with `temp`, so that both name the same folder, one for Windows and one for
        // the host.
        host /= segment;
    }
    // Only a path below MAX_PATH (260) is expected to be used, so only that one is made; the
    // longer cases are designed to end before anything is unpacked.
    if (c.length < 260) {
        fs::create_directories(host);
    }
    WatchRequest request;
    request.command = quoted(apps.small_exe) + " @exit=0";
    request.environment = {{"TEMP", temp}, {"TMP", temp}};
    request.timeout_ms = 30000;
    WatchResult result = run_watch(request);
    AppReport app = parse_app_report(result.out);
    std::string outcome = "exit " + text_of(result.parent_exit);
    if (app.complete) {
        std::string where = utf8(app.main_library);
        // Long paths are shown by their first and last 30 characters, which keeps the base and the
        // unpacked file visible without the padding.
        outcome +=
            ", application ran from " +
            (where.size() > 60 ? where.substr(0, 30) + "..." + where.substr(where.size() - 30)
                               : where);
    } else {
        outcome += ", output '" + without_cr(result.out).substr(0, 120) + "'";
    }
    return {c.name, c.expected, outcome, c.check(result)};
}

// --- the handshake variables -------------------------------------------------------------------

// Hostile values of the handshake variables: the parent role must remove or overwrite them.
struct ValueCase {
    std::string name;
    // Set as they stand, in addition to the temp variables.
    Environment environment;
    // Variables that are to hold the harness's own process id. It is known only once the harness
    // runs, so it can't be written as a fixed value in `environment`.
    std::vector<std::string> harness_pid_names;
};

// The values try different things: numbers too large for a process id, path parts that would lead
// out of temp if joined into a directory name, lengths near the limit of a variable, and a process
// id that is real but belongs to another program.
std::vector<ValueCase> value_cases() {
    return {
        {"PARENT huge", {{ONEFILE_ENV_PARENT, std::string(40, '9')}}, {}},
        {"PARENT with backslashes", {{ONEFILE_ENV_PARENT, "12\\..\\34"}}, {}},
        {"PARENT of 30000 digits", {{ONEFILE_ENV_PARENT, std::string(30000, '7')}}, {}},
        {"PARENT naming a live process of another executable (the harness)",
         {},
         {ONEFILE_ENV_PARENT}},
        {"RANDOM, TIME_US and START with backslashes",
         {{ONEFILE_ENV_RANDOM, "..\\..\\..\\escape"},
          {ONEFILE_ENV_TIME_US, "..\\up"},
          {ONEFILE_ENV_START, "C:\\Windows"}},
         {}},
        {"RANDOM of 32000 units, DIRECTORY and ARGV0 preset",
         {{ONEFILE_ENV_RANDOM, std::string(32000, 'A')},
          {ONEFILE_ENV_DIRECTORY, "C:\\evil"},
          {ONEFILE_ENV_ORIGINAL_ARGV0, "evil"}},
         {}},
    };
}

HostileCase preset_values(const fs::path &root, const Apps &apps, const ValueCase &c) {
    fs::path temp = fresh(root / "values");
    HarnessRequest request;
    request.command = quoted(apps.small_exe) + " @exit=0";
    request.environment = temp_environment(temp);
    // Appended after the temp variables, so each case still runs in its own emptied temp folder.
    request.environment.insert(request.environment.end(), c.environment.begin(),
                               c.environment.end());
    request.harness_pid_names = c.harness_pid_names;
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    // Gives an empty string for a variable the application did not see, so absent and empty look
    // alike here. That is why START, which must be absent, is tested on the optional itself below.
    auto value = [&](const char *name) {
        const auto &set = app.environment[name];
        return set ? utf8(*set) : std::string();
    };
    std::string random = value(ONEFILE_ENV_RANDOM);
    std::string time_us = value(ONEFILE_ENV_TIME_US);
    bool fresh_values = random.size() == 11 &&
                        random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"
                                                 "rstuvwxyz0123456789-_") == std::string::npos &&
                        time_us.size() == 6 &&
                        time_us.find_first_not_of("0123456789") == std::string::npos &&
                        !app.environment[ONEFILE_ENV_START];
    // DIRECTORY must name the folder of the executable, so a preset `C:\evil` that got through
    // would fail here.
    bool own_directory = value(ONEFILE_ENV_DIRECTORY) == windows_path(apps.small_exe.parent_path());
    std::vector<std::string> left = listing(temp);
    return {"preset " + c.name, "a normal run with fresh values, nothing left",
            describe(result) + ", RANDOM '" + random.substr(0, 20) + "', TIME_US '" +
                time_us.substr(0, 20) + "', " + std::to_string(left.size()) + " entries left",
            app.complete && result.exit_code == 0u && fresh_values && own_directory &&
                left.empty()};
}

// A second start of the executable while the parent lives, with RANDOM changed on the way to
// name a planted library's folder: the run it names has no sign of its parent, so the start
// takes the parent role and runs its own unpacked files, not the planted library.
HostileCase child_role(const fs::path &root, const Apps &apps) {
    fs::path temp = fresh(root / "child-role");
    fs::create_directories(temp / "planted");
    fs::copy_file(tools().test_library, temp / "planted" / "run_code_test.dll");
    HarnessRequest request;
    // The `x\..` part cancels the folder name it is joined to, so a path built from this value
    // would come out at `planted`. The variable has to be set before @launch, since the second
    // start inherits it from the application.
    request.command = quoted(apps.small_exe) + " \"@setenv=" ONEFILE_ENV_RANDOM
                                               "=x\\..\\planted\" \"@launch=@say=inner\"";
    request.environment = temp_environment(temp);
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    // Stays empty when the first application reports no launch output; the inner report is then
    // not complete and the case fails.
    std::string inner;
    for (const auto &[label, rest] : app.lines) {
        if (label == "launch-output") {
            // The output of the second start travels as hex inside the first report, so that its
            // lines don't mix with the outer ones; decoded, it is a report of its own and is
            // parsed as such.
            inner = decode_hex(rest);
        }
    }
    AppReport inner_app = parse_app_report(inner);
    std::string loaded = utf8(inner_app.main_library);
    // Both path conditions are needed: the absence of `\planted\` would also hold for an empty
    // path, while `\onefile_` shows that the library came from an unpack directory.
    return {"child role with RANDOM pointing at a planted library",
            "the second start finds no sign of that run and runs its own files",
            describe(result) + "; the second start loaded " + loaded,
            app.complete && inner_app.complete && loaded.find("\\planted\\") == std::string::npos &&
                loaded.find("\\onefile_") != std::string::npos};
}

// --- a predicted unpack directory --------------------------------------------------------------

// The planter's report: a line per fact, its label first.
std::map<std::string, std::string> plant_report(const std::string &out) {
    std::map<std::string, std::string> report;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return report;
}

// The parent role's directory, predicted and made before the parent runs, with a library
// planted in it: the parent must refuse the directory and run nothing from it.
HostileCase predicted_directory(const fs::path &root, const Apps &apps) {
    // The temp folder starts empty, so the count of files in the planted directory is not
    // disturbed by an earlier run.
    fs::path temp = fresh(root / "planted");
    std::vector<std::string> plant = wine_command(tools().plant);
    plant.insert(plant.end(),
                 {"--set", "TEMP=" + windows_path(temp), "--set", "TMP=" + windows_path(temp),
                  "--command", quoted(apps.small_exe) + " @exit=0", "--library",
                  windows_path(tools().test_library), "--main", "run_code_test.dll"});
    // The planter does the prediction, the planting and the run of the executable, and the case is
    // judged from its report alone. A label it did not print reads as an empty string, which fails
    // the comparisons below.
    std::map<std::string, std::string> report = plant_report(run_program(plant, 120000).out);
    std::string predicted = utf8(decode_token(report["predicted"]));
    std::string output = without_cr(decode_hex(report["output"]));
    // Holds the predicted path, so an exact match with the output shows that the launcher met this
    // very directory; had the prediction missed, the text would differ.
    std::string refusal = message_open_failed_before + predicted + "\\run_code_test.dll" +
                          message_open_failed_after + "\n";
    // A file count of 1 means that the planted library is still alone in the directory: the
    // launcher added nothing before it refused.
    return {"unpack directory predicted and pre-created with a planted library",
            "exit 2, \"" + std::string(message_open_failed_before) + "<dir>\\run_code_test.dll" +
                message_open_failed_after + "\", the planted library untouched and not run",
            "predicted " + predicted + " (calibration drew " + report["calibration-random"] +
                "); exit " + report["exit"] + ", output '" + output.substr(0, 200) +
                "', planted library intact: " + report["planted-intact"],
            !predicted.empty() && report["exit"] == "0x00000002" && output == refusal &&
                report["planted-intact"] == "yes" && report["planted-directory-files"] == "1"};
}

// Measures change, not emptiness: directories that were there before the group started don't fail
// the case.
HostileCase drive_root(const std::vector<std::string> &before) {
    std::vector<std::string> after = root_unpack_directories();
    bool clean = after == before;
    return {"nothing at the root of drive Z:", "no unpack directory at the root",
            clean ? "none" : "found: " + join(after, ", "), clean};
}

} // namespace

HostileFigures group_hostile(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 4. hostile environments");
    fs::path root = fresh(settings.work / "hostile");
    // Has to be taken before the first case, or a directory left by one of them would count as
    // already there.
    const std::vector<std::string> root_before = root_unpack_directories();
    HostileFigures figures;
    // Prints and keeps each case, and turns one that isn't ok into a finding. Skipped cases carry
    // ok and so pass through without one. The case is moved into the figures last, because the
    // lines before still read it.
    auto record = [&](HostileCase c) {
        say("  " + c.name + ": " + c.outcome + (c.ok ? "" : "  [expected: " + c.expected + "]"));
        if (!c.ok) {
            findings.fail("hostile: " + c.name + ": " + c.outcome);
        }
        figures.cases.push_back(std::move(c));
    };
    record(missing_temp(root, apps));
    record(read_only_temp(root, apps));
    record(full_temp(root, apps));
    record(non_ascii_temp(root, apps));
    for (const LongCase &c : long_cases()) {
        record(long_temp(root, apps, c));
    }
    for (const ValueCase &c : value_cases()) {
        record(preset_values(root, apps, c));
    }
    record(child_role(root, apps));
    record(predicted_directory(root, apps));
    // Comes last so that the comparison covers all the cases above.
    record(drive_root(root_before));
    return figures;
}

} // namespace stress

// 1: load. Many runs of the medium application at once, then many in sequence, all in one temp
// folder, with each kind of main: each must exit with its own code, say its own token and find
// every file of the application in a directory of its own, and temp must be empty after every
// run.

#include "groups.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace stress {
namespace {

// One checked run of an application that must exit with `code` and say `token`.
struct LoadRun {
    // Set only when every check in load_run has passed.
    bool ok = false;
    long elapsed_ms = -1;
    std::u16string directory;
    // The first check that failed, in words; empty when `ok` is true.
    std::string problem;
};

// Starts one application and checks it from the coarsest fault to the finest: timeout, missing
// exit code, wrong code, incomplete output, wrong file count. The order matters for the text, as a
// run that timed out would fail later checks too and be reported by a mere symptom.
LoadRun load_run(const MainVariant &variant, const fs::path &temp, std::uint32_t code,
                 const std::string &token) {
    HarnessRequest request;
    request.command = quoted(variant.exe) + " @exit=" + hex32(code) + " @say=" + token + " @count";
    request.environment = temp_environment(temp);
    request.timeout_ms = 120000;
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    LoadRun run;
    run.elapsed_ms = result.elapsed_ms;
    // The part before the last backslash is the unpack directory. Without a report the path is
    // empty and so is the directory, so several such runs count as one entry in the callers' sets.
    run.directory = app.main_library.substr(0, app.main_library.rfind(u'\\'));
    if (result.timed_out) {
        run.problem = "no end within 120 s";
    } else if (!result.exit_code) {
        // The harness did not say how the run ended: what it did say tells how far it got.
        run.problem = "no exit code; harness report: " + without_cr(result.report).substr(0, 400);
    } else if (result.exit_code != code) {
        // The launcher's own message says which of its errors it was.
        run.problem = "exit code " + text_of(result.exit_code) + ", expected " + hex32(code) +
                      "; stdout " + result.out.substr(0, 200) + "; stderr " +
                      result.err.substr(0, 200);
    } else if (!app.complete || app.says != std::vector<std::string>{token}) {
        run.problem = "output incomplete";
    } else if (app.first("files") != std::to_string(variant.files)) {
        run.problem = "its directory held " + app.first("files").value_or("no count of") +
                      " files, expected " + std::to_string(variant.files);
    } else {
        run.ok = true;
    }
    return run;
}

// `directories` has to be empty on entry, because its size is compared with the number of runs
// started here.
void runs_at_once(const MainVariant &app, const fs::path &temp,
                  std::set<std::u16string> &directories, Findings &findings, LoadFigures &figures) {
    const std::string label = "load (" + app.main + " main)";
    const size_t at_once = figures.at_once;
    // Sized beforehand so that each worker writes only its own element; no lock is needed, and the
    // results are read after parallel_for is done.
    std::vector<LoadRun> together(at_once);
    auto started = std::chrono::steady_clock::now();
    // As many threads as runs, so that no run has to wait for another to end.
    parallel_for(at_once, static_cast<unsigned>(at_once), [&](size_t i) {
        // Run 5 must exit with 0x80000005. The codes differ between runs and have the top bit set,
        // so a mixed-up, truncated or sign-damaged code shows.
        together[i] = load_run(app, temp, 0x80000000u + static_cast<std::uint32_t>(i),
                               "together-" + std::to_string(i));
    });
    figures.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    for (size_t i = 0; i < at_once; ++i) {
        figures.at_once_correct += together[i].ok;
        // Failed runs are entered as well. If 2 of 8 runs report no directory, the set holds at
        // most 7, and the sharing message appears beside their own failures.
        directories.insert(together[i].directory);
        if (!together[i].ok) {
            findings.fail(label + ": run " + std::to_string(i) +
                          " at once: " + together[i].problem);
        }
    }
    std::vector<std::string> left = listing(temp);
    figures.left_after_at_once = left.size();
    if (directories.size() != at_once) {
        findings.fail(label + ": " + std::to_string(at_once) +
                      " runs at once shared directories (" + std::to_string(directories.size()) +
                      " distinct)");
    }
    if (!left.empty()) {
        findings.fail(label + ": left in temp after the runs at once: " + join(left, ", "));
    }
    say("  at once: " + std::to_string(figures.at_once_correct) + "/" + std::to_string(at_once) +
        " correct, " + std::to_string(directories.size()) + " distinct directories, " +
        std::to_string(left.size()) + " entries left in temp, wall " + format_ms(figures.wall_ms) +
        " ms");
}

// Runs one after another, checking temp after each, so that a leftover can be pinned to the run
// that made it. It needs at least one run, since the figures below read elements of the sorted
// times.
void runs_in_sequence(const MainVariant &app, const fs::path &temp,
                      std::set<std::u16string> &directories, Findings &findings,
                      LoadFigures &figures) {
    const std::string label = "load (" + app.main + " main)";
    const size_t in_sequence = figures.in_sequence;
    std::vector<long> elapsed;
    for (size_t i = 0; i < in_sequence; ++i) {
        // The step of 7919 spreads the codes beyond one byte: 0, 7919, 15838 and so on, up to
        // 1575881 for the last of 200 runs.
        LoadRun run = load_run(app, temp, static_cast<std::uint32_t>(i * 7919),
                               "sequence-" + std::to_string(i));
        elapsed.push_back(run.elapsed_ms);
        figures.in_sequence_correct += run.ok;
        // The set still holds the directories of the runs at once, so the final count covers both
        // phases.
        directories.insert(run.directory);
        if (!run.ok) {
            findings.fail(label + ": run " + std::to_string(i) + " in sequence: " + run.problem);
        }
        std::vector<std::string> after = listing(temp);
        if (!after.empty()) {
            ++figures.runs_that_left;
            findings.fail(label + ": left in temp after run " + std::to_string(i) + ": " +
                          join(after, ", "));
            // Empties temp again, so one leftover is charged to a single run and not to all that
            // follow.
            fresh(temp);
        }
    }
    // At most half of the runs, so the first and last windows never overlap: 30 runs give 15, 200
    // give 20. Comparing the two medians shows whether runs get slower over time.
    const size_t window = std::min<size_t>(20, in_sequence / 2);
    std::vector<long> first(elapsed.begin(), elapsed.begin() + static_cast<long>(window));
    std::vector<long> last(elapsed.end() - static_cast<long>(window), elapsed.end());
    // A copy is sorted because the windows depend on `elapsed` keeping the order of the runs.
    std::vector<long> sorted = elapsed;
    std::sort(sorted.begin(), sorted.end());
    figures.window = window;
    figures.first_median_ms = median(first);
    figures.last_median_ms = median(last);
    figures.median_ms = median(elapsed);
    // Integer arithmetic gives index 28 for 30 runs and 190 for 200; it stays below the size for
    // any non-empty list.
    figures.p95_ms = sorted[sorted.size() * 95 / 100];
    figures.max_ms = sorted.back();
    say("  in sequence: " + std::to_string(figures.in_sequence_correct) + "/" +
        std::to_string(in_sequence) + " correct, " + std::to_string(figures.runs_that_left) +
        " runs left something in temp; ms per run:" + " first " + std::to_string(window) +
        " median " + format_ms(figures.first_median_ms) + ", last " + std::to_string(window) +
        " median " + format_ms(figures.last_median_ms) + ", all median " +
        format_ms(figures.median_ms) + ", p95 " + std::to_string(figures.p95_ms) + ", max " +
        std::to_string(figures.max_ms));
}

} // namespace

std::vector<LoadFigures> group_load(const Settings &settings, const Apps &apps,
                                    Findings &findings) {
    std::vector<LoadFigures> by_main;
    for (const MainVariant &app : apps.medium_mains) {
        LoadFigures figures;
        figures.main = app.main;
        figures.payload_bytes = apps.medium_bytes;
        figures.at_once = settings.short_run ? 8 : 32;
        figures.in_sequence = settings.short_run ? 30 : 200;
        say("== 1. load, " + app.main + " main: " + std::to_string(figures.at_once) +
            " at once, then " + std::to_string(figures.in_sequence) + " in sequence (" +
            mib(apps.medium_bytes) + " payload)");
        // Each kind of main gets its own emptied temp folder, so leftovers of one can't be blamed
        // on the next.
        fs::path temp = fresh(settings.work / "load" / app.main / "temp");
        std::set<std::u16string> directories;
        // Must run before the sequence: it expects the set to be empty, while runs_in_sequence
        // just adds to it. With no directory used twice, a short run ends with 8 + 30 = 38
        // distinct ones.
        runs_at_once(app, temp, directories, findings, figures);
        runs_in_sequence(app, temp, directories, findings, figures);
        figures.distinct_directories = directories.size();
        by_main.push_back(figures);
    }
    return by_main;
}

} // namespace stress

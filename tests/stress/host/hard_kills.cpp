// 7: hard kills. Parents ended with TerminateProcess at random moments of a run, all in one
// temp folder; then normal runs, whose sweeps must leave the folder empty and whose own
// directory must be whole. The job the child runs in must end it, and whatever it started,
// with the parent. Both kinds of main, one after the other: with a program main the child is
// the program.

#include "groups.h"

#include <onefile/run_names.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace stress {
namespace {

const std::string app_arguments = "@sleep=3000 @exit=0";
// A child that ends this long after its killed parent has run on by itself.
constexpr long ran_on_ms = 1000;
// How long a killed run's host processes may take to go.
constexpr int lingering_limit_s = 30;

struct Outcome {
    bool killed = false; // the parent ended with the watcher's code, not its own
    bool child_seen = false;
    bool child_running = false;
    bool lingering = false;
    bool hang = false;
    long outlived_ms = 0;
};

std::string label_of(const MainVariant &app) {
    return "kills (" + app.main + " main)";
}

// How long a quiet run of the application takes; -1 when it did not run.
long quiet_run_ms(const fs::path &root, const MainVariant &app, Findings &findings) {
    WatchRequest calibrate;
    calibrate.command = quoted(app.exe) + " " + app_arguments;
    calibrate.environment = temp_environment(fresh(root / "calibrate"));
    WatchResult quiet = run_watch(calibrate);
    const long run_ms = quiet.parent_end_ms;
    say("  a quiet run: parent exit " + text_of(quiet.parent_exit) + " after " +
        std::to_string(run_ms) + " ms");
    if (run_ms <= 0 || quiet.parent_exit != 0u) {
        findings.fail(label_of(app) + ": the quiet run did not run (" +
                      quiet.report.substr(0, 200) + ")");
        return -1;
    }
    return run_ms;
}

Outcome outcome_of(const WatchResult &result) {
    Outcome outcome;
    outcome.killed = result.parent_exit == 1u;
    outcome.child_seen = result.child_seen;
    outcome.child_running = result.child_running;
    outcome.hang = result.timed_out || !result.parent_exit;
    if (result.child_end_ms >= 0 && result.parent_end_ms >= 0) {
        outcome.outlived_ms = std::max(0L, result.child_end_ms - result.parent_end_ms);
    }
    return outcome;
}

// Kill I, MOMENT ms into a run in TEMP: no process of the run may be left behind.
Outcome kill_run(size_t i, unsigned moment, const MainVariant &app, const fs::path &temp,
                 Findings &findings) {
    const std::string tag = "@say=kill-" + std::to_string(i);
    WatchRequest request;
    request.command = quoted(app.exe) + " " + tag + " " + app_arguments;
    request.environment = temp_environment(temp);
    request.event = 0;
    request.event_after_ms = moment;
    request.terminate = true;
    request.timeout_ms = 60000;
    WatchResult result = run_watch(request);
    Outcome outcome = outcome_of(result);
    // A host process may still be finishing a write its killed Windows side began: on a busy
    // disk the kernel's write throttling has kept one there for more than 2 s.
    std::vector<int> lingering = processes_with(tag + " ");
    for (int second = 0; !lingering.empty() && second < lingering_limit_s; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        lingering = processes_with(tag + " ");
    }
    outcome.lingering = end_lingering(lingering, "kill " + std::to_string(i));
    say("  kill " + std::to_string(i) + " at " + std::to_string(moment) + " ms: parent " +
        text_of(result.parent_exit) + ", child " +
        (result.child_seen ? text_of(result.child_exit) : "not seen") +
        (result.child_seen ? " " + std::to_string(outcome.outlived_ms) + " ms later" : "") +
        (outcome.child_running ? ", child still running" : ""));
    if (outcome.hang || outcome.child_running || outcome.lingering ||
        (outcome.killed && outcome.outlived_ms > ran_on_ms)) {
        findings.fail(label_of(app) + ": kill " + std::to_string(i) + " at " +
                      std::to_string(moment) + " ms left a process behind");
    }
    return outcome;
}

std::set<std::string> directories_in(const fs::path &temp) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(temp, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (it->path().filename().string().rfind(ONEFILE_RUN_NAME_PREFIX, 0) == 0) {
            names.insert(it->path().filename().string());
        }
    }
    return names;
}

// The sweep begins once the normal run's child has reached run_code; it is done when none of the
// directories the kills left is there any more. Returns when that was, from STARTED, or -1
// when it did not come within SWEEP_MS.
long watch_sweep(const fs::path &temp, const std::set<std::string> &abandoned,
                 std::chrono::steady_clock::time_point started, unsigned sweep_ms) {
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(sweep_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::set<std::string> now = directories_in(temp);
        if (std::none_of(abandoned.begin(), abandoned.end(),
                         [&](const std::string &name) { return now.count(name) != 0; })) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
        }
    }
    return -1;
}

// Normal runs in the folder the kills used, one after another, until none of the directories
// the kills left is there. A run's sweep goes through the folder in name order (Wine lists a
// folder sorted) and stops when the run's own clean-up begins, so a backlog that one run does
// not outlive takes more than one: each run must take at least one of them, the last must
// leave the folder empty, and nothing of the kills may live on.
void normal_runs_after_kills(const fs::path &temp, const MainVariant &app, Findings &findings,
                             KillFigures &figures) {
    const std::string label = label_of(app);
    std::set<std::string> remaining = directories_in(temp);
    figures.left_by_kills = remaining.size();
    WatchRequest normal;
    normal.command = quoted(app.exe) +
                     " @say=after-kills @sleep=" + std::to_string(figures.sweep_ms) +
                     " @count @exit=0";
    normal.environment = temp_environment(temp);
    normal.timeout_ms = figures.sweep_ms + 60000;
    const auto first_started = std::chrono::steady_clock::now();
    do {
        figures.normal_runs++;
        WatchResult after;
        const auto started = std::chrono::steady_clock::now();
        std::thread normal_run([&] { after = run_watch(normal); });
        const long swept_ms = watch_sweep(temp, remaining, started, figures.sweep_ms);
        normal_run.join();
        if (swept_ms >= 0) {
            figures.swept_ms =
                swept_ms + static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 started - first_started)
                                                 .count());
        }
        std::set<std::string> still;
        for (const std::string &name : directories_in(temp)) {
            if (remaining.count(name) != 0) {
                still.insert(name);
            }
        }
        say("  normal run " + std::to_string(figures.normal_runs) + " after the kills: parent " +
            text_of(after.parent_exit) + "; took " +
            std::to_string(remaining.size() - still.size()) + " of " +
            std::to_string(remaining.size()) + " directories" +
            (swept_ms < 0 ? std::string()
                          : ", the last " + std::to_string(swept_ms) + " ms after its start") +
            (still.empty()
                 ? std::string()
                 : "; left " + join(std::vector<std::string>(still.begin(), still.end()), ", ")));
        if (after.parent_exit != 0u) {
            findings.fail(label + ": normal run " + std::to_string(figures.normal_runs) +
                          " after the kills ended with " + text_of(after.parent_exit));
        }
        const std::optional<std::string> files = parse_app_report(after.out).first("files");
        if (files != std::to_string(app.files)) {
            findings.fail(label + ": normal run " + std::to_string(figures.normal_runs) +
                          " found " + files.value_or("no count of") + " files, expected " +
                          std::to_string(app.files));
        }
        if (!still.empty() && still.size() == remaining.size()) {
            findings.fail(label + ": normal run " + std::to_string(figures.normal_runs) +
                          " took none of the " + std::to_string(still.size()) +
                          " directories left");
            break;
        }
        remaining = still;
    } while (!remaining.empty());
    std::vector<std::string> left = listing(temp);
    std::vector<int> processes = processes_with("@say=kill-");
    figures.left_after = left.size();
    figures.processes_left = processes.size();
    say("  after " + std::to_string(figures.normal_runs) +
        " normal runs: " + std::to_string(left.size()) + " entries in temp, " +
        std::to_string(processes.size()) + " processes of the kills left");
    if (!left.empty()) {
        findings.fail(label + ": left in temp after the normal runs: " + join(left, ", "));
    }
    if (!processes.empty()) {
        findings.fail(label + ": processes of the killed runs still live");
    }
}

void count_outcomes(const std::vector<Outcome> &outcomes, KillFigures &figures) {
    for (const Outcome &o : outcomes) {
        figures.killed += o.killed;
        figures.child_seen += o.child_seen;
        figures.child_running += o.child_running;
        figures.lingering += o.lingering;
        figures.longest_outlived_ms = std::max(figures.longest_outlived_ms, o.outlived_ms);
    }
}

} // namespace

std::vector<KillFigures> group_hard_kills(const Settings &settings, const Apps &apps,
                                          Findings &findings) {
    std::vector<KillFigures> by_main;
    for (const MainVariant &app : apps.large_mains) {
        say("== 7. " + app.main + " main: parents ended hard during a run of " +
            mib(apps.large_bytes) + " in " + std::to_string(app.files) + " files");
        fs::path root = fresh(settings.work / "kills" / app.main);
        fs::path temp = fresh(root / "temp");
        KillFigures figures;
        figures.main = app.main;
        figures.payload_bytes = apps.large_bytes;
        figures.files = apps.large_files;
        figures.run_ms = quiet_run_ms(root, app, findings);
        if (figures.run_ms < 0) {
            continue;
        }
        std::mt19937_64 random(settings.seed + 7);
        figures.kills = settings.short_run ? 8 : 50;
        figures.at_a_time = settings.short_run ? 2 : 4;
        // Long enough for the sweep to delete most of what the kills leave; what one run does
        // not reach goes in the next.
        figures.sweep_ms = settings.short_run ? 20000 : 90000;
        std::vector<unsigned> moments(figures.kills);
        for (auto &moment : moments) {
            moment = std::uniform_int_distribution<unsigned>(
                0, static_cast<unsigned>(figures.run_ms))(random);
        }
        std::vector<Outcome> outcomes(figures.kills);
        parallel_for(figures.kills, figures.at_a_time,
                     [&](size_t i) { outcomes[i] = kill_run(i, moments[i], app, temp, findings); });
        count_outcomes(outcomes, figures);
        normal_runs_after_kills(temp, app, findings, figures);
        by_main.push_back(figures);
    }
    return by_main;
}

} // namespace stress

// 2: console events. Ctrl-C, Ctrl-Break and close, delivered as the console does at chosen
// moments of a run of the large application: no run may hang, leave a process or leave
// anything in temp, except the directory of a file held open outside the run.

#include "groups.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace stress {
namespace {

// A child that ends this much later than its parent has outlived it.
constexpr long outlived_limit_ms = 5500;

struct EventCase {
    std::string moment;
    int event;
    unsigned after_ms;
    std::string marker; // empty: counted from the start
    std::string arguments;
    bool held = false;
    bool after_entry = false; // counted from the unpack directory's appearance instead
};

// When a quiet run's unpack directory appears in its temp folder, and when its child starts.
struct Calibration {
    long entry_ms;
    long unpack_ms;
};

struct Outcome {
    bool hang = false;
    long outlived_ms = 0;
    bool left = false;
    bool lingering = false;
    std::string parent_exit;
    std::string child_exit;
};

// One quiet run tells when unpacking begins and how long it takes: the unpack directory is the
// first entry of the run's temp folder, and the test library's first line comes when the child
// starts, right after the last file is written. None when the run did not run.
std::optional<Calibration> calibrate(const fs::path &root, const Apps &apps, Findings &findings) {
    WatchRequest calibrate;
    calibrate.command = quoted(apps.large_exe) + " @exit=0";
    const fs::path temp = fresh(root / "calibrate");
    calibrate.environment = temp_environment(temp);
    // Asking for an event makes the watcher time the marker and the directory; one due after
    // the run's end is never sent, and the run stays quiet.
    calibrate.event = 3;
    calibrate.event_after_ms = calibrate.timeout_ms;
    calibrate.event_marker = "pid ";
    calibrate.event_after_entry_in = temp;
    WatchResult quiet = run_watch(calibrate);
    say("  a quiet run: parent exit " + text_of(quiet.parent_exit) + " after " +
        std::to_string(quiet.parent_end_ms) + " ms; the unpack directory appears after " +
        std::to_string(quiet.entry_ms) + " ms, the child starts after " +
        std::to_string(quiet.marker_ms) + " ms");
    if (quiet.entry_ms <= 0 || quiet.marker_ms <= quiet.entry_ms || quiet.parent_exit != 0u) {
        findings.fail("events: the quiet run did not run (" + quiet.report.substr(0, 200) + ")");
        return std::nullopt;
    }
    return Calibration{quiet.entry_ms, quiet.marker_ms};
}

std::vector<EventCase> event_cases(const Settings &settings, const Apps &apps,
                                   const Calibration &quiet) {
    std::mt19937_64 random(settings.seed + 2);
    auto uniform = [&](unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>(low, high)(random);
    };
    auto type = [&]() { return static_cast<int>(uniform(0, 2)); };
    const int scale = settings.short_run ? 1 : 4;
    std::vector<EventCase> cases;
    // Counted from the unpack directory's appearance: a fixed time from the start would reach
    // into the process's start on a machine that starts it slowly.
    for (int i = 0; i < 4 * scale; ++i) {
        EventCase c{"during unpacking", type(),
                    uniform(0, static_cast<unsigned>(quiet.unpack_ms - quiet.entry_ms)), "",
                    "@exit=0"};
        c.after_entry = true;
        cases.push_back(c);
    }
    // The run's handler is added a few instructions before unpacking starts; no outside clock
    // can aim there. The sweep covers the start of the process in even steps up to the quiet
    // run's unpack directory, so that some events land while the process starts, some around
    // the handler's registration and some in the first files.
    for (int i = 0; i < 5 * scale; ++i) {
        cases.push_back({"at the start (sweep)", type(),
                         static_cast<unsigned>(i * quiet.entry_ms / (5 * scale)), "", "@exit=0"});
    }
    for (int i = 0; i < 3 * scale; ++i) {
        cases.push_back(
            {"while the child runs", type(), uniform(0, 1500), "pid ", "@sleep=3000 @exit=0"});
    }
    for (int i = 0; i < scale; ++i) {
        cases.push_back({"child ignores the event", type(), uniform(0, 500), "pid ",
                         "@ignore-events @sleep=20000 @exit=0"});
    }
    for (int i = 0; i < 3 * scale; ++i) {
        cases.push_back(
            {"as the child ends", type(), uniform(270, 330), "pid ", "@sleep=300 @exit=0"});
    }
    for (int i = 0; i < std::max(1, scale / 2); ++i) {
        // The event comes once the holder has the file open: sent while the holder was still
        // starting, it let the clean-up delete the file before the holder could open it.
        cases.push_back({"file held open outside the run", type(), 0, "holding ",
                         "\"@hold=20000," + apps.large_data_file + "\" @sleep=2000 @exit=0", true});
    }
    return cases;
}

WatchResult watch_event(const EventCase &c, const Apps &apps, const std::string &tag,
                        const fs::path &temp) {
    WatchRequest request;
    request.command = quoted(apps.large_exe) + " " + tag + " " + c.arguments;
    request.environment = temp_environment(temp);
    request.event = c.event;
    request.event_after_ms = c.after_ms;
    request.event_marker = c.marker;
    if (c.after_entry) {
        request.event_after_entry_in = temp;
    }
    request.timeout_ms = 60000;
    return run_watch(request);
}

Outcome outcome_of(const WatchResult &result) {
    Outcome outcome;
    outcome.hang = result.timed_out || !result.parent_exit;
    outcome.parent_exit = text_of(result.parent_exit);
    outcome.child_exit = result.child_seen ? text_of(result.child_exit) : "no child";
    if (result.child_end_ms >= 0 && result.parent_end_ms >= 0) {
        outcome.outlived_ms = std::max(0L, result.child_end_ms - result.parent_end_ms);
    }
    if (result.child_running) {
        outcome.outlived_ms = 60000;
    }
    return outcome;
}

void say_case(const EventCase &c, const WatchResult &result, const Outcome &outcome,
              const std::vector<std::string> &left) {
    say("  " + c.moment + ": event " + std::to_string(c.event) + " at " +
        std::to_string(result.event_ms) + " ms" +
        (c.marker.empty() ? "" : " (child started at " + std::to_string(result.marker_ms) + ")") +
        ", parent " + outcome.parent_exit + " at " + std::to_string(result.parent_end_ms) +
        " ms, child " + outcome.child_exit + " at " + std::to_string(result.child_end_ms) +
        " ms, " + (left.empty() ? "temp empty" : "left: " + left.front()));
}

void check_case(size_t i, const EventCase &c, const Outcome &outcome,
                const std::vector<std::string> &left, Findings &findings) {
    const std::string name = "events: case " + std::to_string(i) + " (" + c.moment + ")";
    if (outcome.hang) {
        findings.fail(name + " did not end");
    }
    if (outcome.outlived_ms > outlived_limit_ms) {
        findings.fail(name + ": the child outlived the parent by " +
                      std::to_string(outcome.outlived_ms) + " ms");
    }
    // From the loader's end of the start on, every event finds a handler of the launcher's,
    // which deletes what the run made: nothing may stay, however early the event came.
    if (outcome.left != c.held) {
        findings.fail(name + ": " +
                      (outcome.left ? "left in temp: " + join(left, ", ")
                                    : "the directory of a held file was deleted"));
    }
}

Outcome run_case(size_t i, const EventCase &c, const fs::path &root, const Apps &apps,
                 Findings &findings) {
    fs::path temp = fresh(root / ("case-" + std::to_string(i)));
    const std::string tag = "@say=case-" + std::to_string(i);
    WatchResult result = watch_event(c, apps, tag, temp);
    Outcome outcome = outcome_of(result);
    if (c.held) {
        // The holder keeps its file for 20 s after it starts, longer than the clean-up's 21
        // attempts take even on a loaded machine; the directory must still be there while it
        // holds it, and nothing of the run may be lost.
        std::this_thread::sleep_for(std::chrono::seconds(21));
    }
    // Under Wine a process can live on in the host after its Windows side has ended.
    outcome.lingering = end_lingering(processes_with(tag + " "), "case " + std::to_string(i));
    std::vector<std::string> left = listing(temp);
    outcome.left = !left.empty();
    say_case(c, result, outcome, left);
    check_case(i, c, outcome, left, findings);
    return outcome;
}

// The outcomes of the cases of each moment, in the order the moments first come.
std::vector<EventMoment> by_moment(const std::vector<EventCase> &cases,
                                   const std::vector<Outcome> &outcomes) {
    std::vector<EventMoment> moments;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto same = [&](const EventMoment &m) { return m.moment == cases[i].moment; };
        auto it = std::find_if(moments.begin(), moments.end(), same);
        if (it == moments.end()) {
            it = moments.insert(moments.end(), EventMoment());
            it->moment = cases[i].moment;
        }
        const Outcome &o = outcomes[i];
        ++it->tried;
        it->hung += o.hang;
        it->lingered += o.lingering;
        it->outlived += o.outlived_ms > outlived_limit_ms;
        it->longest_ms = std::max(it->longest_ms, o.outlived_ms);
        it->left += o.left;
        it->parent_exits.insert(o.parent_exit);
    }
    return moments;
}

// What Wine's own default handling does where the launcher's start hung, with none of the
// launcher's code: a program loads user32 for the first time while an event goes on to the
// system's handling. A fact about the platform, reported and not checked.
std::string default_handling_outcome() {
    const std::string tag = "default-handling";
    WatchRequest request;
    request.command = quoted(tools().default_handling) + " " + tag;
    request.event = 0;
    request.event_marker = "ready";
    request.timeout_ms = 10000;
    WatchResult result = run_watch(request);
    end_lingering(processes_with(tag), "the default handling program");
    const std::string load = result.out.find("loaded") == std::string::npos
                                 ? "its load of user32 never ended"
                                 : "its load of user32 ended";
    if (!result.parent_exit) {
        return "did not end within " + std::to_string(request.timeout_ms / 1000) + " s (" + load +
               ")";
    }
    return "ended with " + text_of(result.parent_exit) + " (" + load + ")";
}

} // namespace

std::optional<EventFigures> group_events(const Settings &settings, const Apps &apps,
                                         Findings &findings) {
    say("== 2. console events during a run of " + mib(apps.large_bytes) + " in " +
        std::to_string(apps.large_files) + " files");
    fs::path root = fresh(settings.work / "events");
    const std::optional<Calibration> quiet = calibrate(root, apps, findings);
    if (!quiet) {
        return std::nullopt;
    }
    std::vector<EventCase> cases = event_cases(settings, apps, *quiet);
    std::vector<Outcome> outcomes(cases.size());
    parallel_for(cases.size(), settings.short_run ? 2 : 4,
                 [&](size_t i) { outcomes[i] = run_case(i, cases[i], root, apps, findings); });
    const std::string default_handling = default_handling_outcome();
    say("  Wine's default handling meeting user32's first load: " + default_handling);
    return EventFigures{apps.large_bytes, apps.large_files,           quiet->entry_ms,
                        quiet->unpack_ms, by_moment(cases, outcomes), default_handling};
}

} // namespace stress

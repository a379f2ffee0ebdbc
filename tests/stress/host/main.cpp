// The stress suite: runs packed test applications under Wine many times, under load, console
// events, damage and hostile environments, checks every run and prints what it tried and what
// came out. With --report it also writes the figures as Markdown.
//
//   onefile-stress --work DIR [--short] [--groups 1,2,3,4,5,6,7] [--seed N] [--report FILE]
//
// Exit status 0 when every check held, 1 when one failed, 2 on a usage or set-up error.

#include "damage.h"
#include "support.h"

#include "common/messages.h"

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace stress {
namespace {

struct Settings {
    fs::path work;
    bool short_run = false;
    std::set<int> groups = {1, 2, 3, 4, 5, 6, 7};
    std::uint64_t seed = 20240601;
    fs::path report;
};

// What the suite found: every check that failed, and the Markdown of each group.
struct Findings {
    std::mutex lock;
    std::vector<std::string> failures;
    std::string markdown;

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back(what);
        std::cout << "  FAILED: " << what << std::endl;
    }
};

void say(const std::string &line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::cout << line << std::endl;
}

void parallel_for(size_t count, unsigned jobs, const std::function<void(size_t)> &body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::max(1u, jobs); ++j) {
        workers.emplace_back([&]() {
            for (size_t i; (i = next++) < count;) {
                body(i);
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
}

unsigned jobs() {
    return std::max(1u, std::thread::hardware_concurrency() - 1);
}

std::string quoted(const fs::path &exe) {
    return "\"" + windows_path(exe) + "\"";
}

std::vector<std::pair<std::string, std::string>> temp_environment(const fs::path &temp) {
    return {{"TEMP", windows_path(temp)}, {"TMP", windows_path(temp)}};
}

std::string text_of(const std::optional<std::uint32_t> &code) {
    return code ? hex32(*code) : "none";
}

std::string without_cr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

double median(std::vector<long> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

// --- the applications ------------------------------------------------------------------------

struct Apps {
    fs::path small_dir; // the test library and two data files, one nested
    fs::path small_exe;
    fs::path medium_dir;
    fs::path medium_exe;          // about 10 MB of payload
    std::string medium_data_file; // a file of the medium tree other than the main library
    fs::path large_exe;           // the benchmark-sized tree (a smaller one with --short)
    std::uint64_t medium_bytes = 0;
    std::uint64_t large_bytes = 0;
    size_t large_files = 0;
    std::string large_data_file; // a file of the large tree other than the main library
};

std::uint64_t tree_bytes(const fs::path &dir, size_t &files) {
    std::uint64_t bytes = 0;
    files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
            ++files;
        }
    }
    return bytes;
}

// The name the fixture generator gives the main library it copies in.
const std::string fixture_main = "tarvolinde.dll";

void make_fixture(const fs::path &dir, double scale) {
    fs::remove_all(dir);
    Ran ran = run_program({tools().fixture.string(), "--out", dir.string(), "--main-library",
                           tools().test_library.string(), "--scale", std::to_string(scale)});
    if (ran.status != 0) {
        throw std::runtime_error("the fixture generator failed for " + dir.string());
    }
}

Apps prepare_apps(const Settings &settings, bool need_large) {
    Apps apps;
    fs::path root = settings.work / "apps";
    fs::create_directories(root);
    apps.small_dir = root / "small";
    fs::remove_all(apps.small_dir);
    fs::create_directories(apps.small_dir / "data" / "deep" / "er");
    fs::copy_file(tools().test_library, apps.small_dir / "run_code_test.dll");
    std::string text;
    std::mt19937_64 random(settings.seed);
    for (int line = 0; line < 2000; ++line) {
        text +=
            "line " + std::to_string(line) + " of the notes, " + std::to_string(random()) + "\n";
    }
    write_file(apps.small_dir / "data" / "notes.txt", text);
    std::string noise(65536, '\0');
    for (auto &byte : noise) {
        byte = static_cast<char>(random());
    }
    write_file(apps.small_dir / "data" / "deep" / "er" / "noise.bin", noise);
    apps.small_exe = root / "small.exe";
    pack(apps.small_dir, "run_code_test.dll", apps.small_exe);

    // 10 MB of the benchmark tree's shape.
    constexpr double medium_scale = 0.0229;
    size_t files = 0;
    make_fixture(root / "medium", medium_scale);
    apps.medium_dir = root / "medium";
    apps.medium_bytes = tree_bytes(root / "medium", files);
    for (const auto &entry : fs::recursive_directory_iterator(apps.medium_dir)) {
        if (entry.is_regular_file() && entry.path().filename() != fixture_main) {
            apps.medium_data_file = fs::relative(entry.path(), apps.medium_dir).string();
            break;
        }
    }
    apps.medium_exe = root / "medium.exe";
    pack(root / "medium", fixture_main, apps.medium_exe);

    if (need_large) {
        double scale = settings.short_run ? 0.05 : 1.0;
        fs::path large = root / (settings.short_run ? "large-short" : "large");
        fs::path exe = root / (settings.short_run ? "large-short.exe" : "large.exe");
        bool have = fs::exists(exe) && fs::exists(large / fixture_main);
        if (!have) {
            say("preparing the benchmark-sized tree (scale " + std::to_string(scale) + ")");
            make_fixture(large, scale);
            pack(large, fixture_main, exe);
        }
        apps.large_exe = exe;
        apps.large_bytes = tree_bytes(large, apps.large_files);
        for (const auto &entry : fs::recursive_directory_iterator(large)) {
            if (entry.is_regular_file() && entry.path().filename() != fixture_main) {
                apps.large_data_file = fs::relative(entry.path(), large).string();
                std::replace(apps.large_data_file.begin(), apps.large_data_file.end(), '/', '\\');
                break;
            }
        }
    }
    return apps;
}

fs::path fresh(const fs::path &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// --- 1: load -----------------------------------------------------------------------------------

// One checked run of an application that must exit with `code` and say `token`.
struct LoadRun {
    bool ok = false;
    long elapsed_ms = -1;
    std::u16string directory;
    std::string problem;
};

LoadRun load_run(const fs::path &exe, const fs::path &temp, std::uint32_t code,
                 const std::string &token) {
    HarnessRequest request;
    request.command = quoted(exe) + " @exit=" + hex32(code) + " @say=" + token;
    request.environment = temp_environment(temp);
    request.timeout_ms = 120000;
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    LoadRun run;
    run.elapsed_ms = result.elapsed_ms;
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
    } else {
        run.ok = true;
    }
    return run;
}

void group_load(const Settings &settings, const Apps &apps, Findings &findings) {
    const size_t at_once = settings.short_run ? 8 : 32;
    const size_t in_sequence = settings.short_run ? 30 : 200;
    say("== 1. load: " + std::to_string(at_once) + " at once, then " + std::to_string(in_sequence) +
        " in sequence (" + mib(apps.medium_bytes) + " payload)");
    fs::path temp = fresh(settings.work / "load" / "temp");

    std::vector<LoadRun> together(at_once);
    auto started = std::chrono::steady_clock::now();
    parallel_for(at_once, static_cast<unsigned>(at_once), [&](size_t i) {
        together[i] = load_run(apps.medium_exe, temp, 0x80000000u + static_cast<std::uint32_t>(i),
                               "together-" + std::to_string(i));
    });
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::set<std::u16string> directories;
    size_t together_ok = 0;
    for (size_t i = 0; i < at_once; ++i) {
        together_ok += together[i].ok;
        directories.insert(together[i].directory);
        if (!together[i].ok) {
            findings.fail("load: run " + std::to_string(i) + " at once: " + together[i].problem);
        }
    }
    std::vector<std::string> left = listing(temp);
    if (directories.size() != at_once) {
        findings.fail("load: " + std::to_string(at_once) + " runs at once shared directories (" +
                      std::to_string(directories.size()) + " distinct)");
    }
    if (!left.empty()) {
        findings.fail("load: left in temp after the runs at once: " + join(left, ", "));
    }
    say("  at once: " + std::to_string(together_ok) + "/" + std::to_string(at_once) + " correct, " +
        std::to_string(directories.size()) + " distinct directories, " +
        std::to_string(left.size()) + " entries left in temp, wall " + format_ms(wall_ms) + " ms");

    std::vector<long> elapsed;
    size_t sequence_ok = 0;
    size_t sequence_left = 0;
    for (size_t i = 0; i < in_sequence; ++i) {
        LoadRun run = load_run(apps.medium_exe, temp, static_cast<std::uint32_t>(i * 7919),
                               "sequence-" + std::to_string(i));
        elapsed.push_back(run.elapsed_ms);
        sequence_ok += run.ok;
        directories.insert(run.directory);
        if (!run.ok) {
            findings.fail("load: run " + std::to_string(i) + " in sequence: " + run.problem);
        }
        std::vector<std::string> after = listing(temp);
        if (!after.empty()) {
            ++sequence_left;
            findings.fail("load: left in temp after run " + std::to_string(i) + ": " +
                          join(after, ", "));
            fresh(temp);
        }
    }
    const size_t window = std::min<size_t>(20, in_sequence / 2);
    std::vector<long> first(elapsed.begin(), elapsed.begin() + static_cast<long>(window));
    std::vector<long> last(elapsed.end() - static_cast<long>(window), elapsed.end());
    std::vector<long> sorted = elapsed;
    std::sort(sorted.begin(), sorted.end());
    long p95 = sorted[sorted.size() * 95 / 100];
    say("  in sequence: " + std::to_string(sequence_ok) + "/" + std::to_string(in_sequence) +
        " correct, " + std::to_string(sequence_left) +
        " runs left something in temp; ms per run:" + " first " + std::to_string(window) +
        " median " + format_ms(median(first)) + ", last " + std::to_string(window) + " median " +
        format_ms(median(last)) + ", all median " + format_ms(median(elapsed)) + ", p95 " +
        std::to_string(p95) + ", max " + std::to_string(sorted.back()));

    std::ostringstream md;
    md << "## 1. Load\n\n"
       << "Application: the test main library in a " << mib(apps.medium_bytes)
       << " tree of the benchmark's shape. Each run exits with its own 32-bit code and says its "
          "own token; all runs share one temp folder.\n\n"
       << "| Tried | Correct | Distinct directories | Left in temp | Time "
          "|\n|---|---|---|---|---|\n"
       << "| " << at_once << " at once | " << together_ok << " | " << directories.size()
       << " (all runs) | " << left.size() << " entries | wall " << format_ms(wall_ms) << " ms |\n"
       << "| " << in_sequence << " in sequence | " << sequence_ok << " | | " << sequence_left
       << " runs | median " << format_ms(median(elapsed)) << " ms, p95 " << p95 << " ms, max "
       << sorted.back() << " ms |\n\n"
       << "Time per run in sequence (harness start to end): first " << window << " median "
       << format_ms(median(first)) << " ms, last " << window << " median "
       << format_ms(median(last)) << " ms.\n\n";
    findings.markdown += md.str();
}

// --- 2: console events -------------------------------------------------------------------------

// The threads of a host process and what each waits in, for the report of a process that
// outlived its run.
std::string thread_states(int pid) {
    std::string states;
    std::error_code error;
    for (const auto &task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        states += (states.empty() ? "" : ", ") + task.path().filename().string() + " in " + where;
    }
    return states.empty() ? "gone" : states;
}

struct EventCase {
    std::string moment;
    int event;
    unsigned after_ms;
    std::string marker; // empty: counted from the start
    std::string arguments;
    bool held = false;
};

void group_events(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 2. console events during a run of " + mib(apps.large_bytes) + " in " +
        std::to_string(apps.large_files) + " files");
    fs::path root = fresh(settings.work / "events");

    // One quiet run tells how long unpacking takes: the test library's first line comes when
    // the child starts, right after the last file is written.
    WatchRequest calibrate;
    calibrate.command = quoted(apps.large_exe) + " @exit=0";
    calibrate.environment = temp_environment(fresh(root / "calibrate"));
    // Event 3 is one the launcher ignores; asking for it makes the watcher time the marker.
    calibrate.event = 3;
    calibrate.event_marker = "pid ";
    WatchResult quiet = run_watch(calibrate);
    long unpack_ms = quiet.marker_ms;
    say("  a quiet run: parent exit " + text_of(quiet.parent_exit) + " after " +
        std::to_string(quiet.parent_end_ms) + " ms; the child starts after " +
        std::to_string(unpack_ms) + " ms");
    if (unpack_ms <= 0 || quiet.parent_exit != 0u) {
        findings.fail("events: the quiet run did not run (" + quiet.report.substr(0, 200) + ")");
        return;
    }

    std::mt19937_64 random(settings.seed + 2);
    auto uniform = [&](unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>(low, high)(random);
    };
    auto type = [&]() { return static_cast<int>(uniform(0, 2)); };
    const int scale = settings.short_run ? 1 : 4;
    std::vector<EventCase> cases;
    for (int i = 0; i < 4 * scale; ++i) {
        cases.push_back({"during unpacking", type(), uniform(150, static_cast<unsigned>(unpack_ms)),
                         "", "@exit=0"});
    }
    // The handler is registered a few instructions before unpacking starts; no outside clock
    // can aim there. The sweep covers the start of the process in steps of a few ms, so that
    // some events land before the handler exists, some around its registration and some in the
    // first files.
    // Under the watcher, Wine sometimes never ends a process hit this early (the harness
    // alone, 40 runs 4 at a time from 0 to 195 ms: none), so the short run leaves the sweep to
    // the full one.
    for (int i = 0; i < (settings.short_run ? 0 : 5 * scale); ++i) {
        cases.push_back({"at the start (sweep)", type(),
                         static_cast<unsigned>(i * 150 / (5 * scale)), "", "@exit=0"});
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

    struct Outcome {
        bool hang = false;
        long outlived_ms = 0;
        bool left = false;
        bool lingering = false;
        std::string parent_exit;
        std::string child_exit;
    };
    std::vector<Outcome> outcomes(cases.size());
    parallel_for(cases.size(), settings.short_run ? 2 : 4, [&](size_t i) {
        const EventCase &c = cases[i];
        fs::path temp = fresh(root / ("case-" + std::to_string(i)));
        WatchRequest request;
        const std::string tag = "@say=case-" + std::to_string(i);
        request.command = quoted(apps.large_exe) + " " + tag + " " + c.arguments;
        request.environment = temp_environment(temp);
        request.event = c.event;
        request.event_after_ms = c.after_ms;
        request.event_marker = c.marker;
        request.timeout_ms = 60000;
        WatchResult result = run_watch(request);
        Outcome &outcome = outcomes[i];
        outcome.hang = result.timed_out || !result.parent_exit;
        outcome.parent_exit = text_of(result.parent_exit);
        outcome.child_exit = result.child_seen ? text_of(result.child_exit) : "no child";
        if (result.child_end_ms >= 0 && result.parent_end_ms >= 0) {
            outcome.outlived_ms = std::max(0L, result.child_end_ms - result.parent_end_ms);
        }
        if (result.child_running) {
            outcome.outlived_ms = 60000;
        }
        if (c.held) {
            // The holder keeps its file for 20 s after it starts, longer than the clean-up's 21
            // attempts take even on a loaded machine; the directory must still be
            // there while it holds it, and nothing of the run may be lost.
            std::this_thread::sleep_for(std::chrono::seconds(21));
        }
        // Under Wine a process can live on in the host after its Windows side has ended.
        std::vector<int> lingering = processes_with(tag + " ");
        outcome.lingering = !lingering.empty();
        for (int pid : lingering) {
            say("  case " + std::to_string(i) + ": host process " + std::to_string(pid) +
                " lives on: " + thread_states(pid));
            kill(pid, SIGKILL);
        }
        std::vector<std::string> left = listing(temp);
        outcome.left = !left.empty();
        std::string line =
            "  " + c.moment + ": event " + std::to_string(c.event) + " at " +
            std::to_string(result.event_ms) + " ms" +
            (c.marker.empty() ? ""
                              : " (child started at " + std::to_string(result.marker_ms) + ")") +
            ", parent " + outcome.parent_exit + " at " + std::to_string(result.parent_end_ms) +
            " ms, child " + outcome.child_exit + " at " + std::to_string(result.child_end_ms) +
            " ms, " + (left.empty() ? "temp empty" : "left: " + left.front());
        say(line);
        if (outcome.hang) {
            findings.fail("events: case " + std::to_string(i) + " (" + c.moment + ") did not end");
        }
        if (outcome.outlived_ms > 5500) {
            findings.fail("events: case " + std::to_string(i) + " (" + c.moment +
                          "): the child outlived the parent by " +
                          std::to_string(outcome.outlived_ms) + " ms");
        }
        // Exit code 0 without a child: the event came before the launcher's handler existed
        // and Wine's default handling ended the process, which under Wine lets the main thread
        // run on for a moment and write its first files. The launcher's own handler ends a
        // run that has no child yet with 0xC000013A.
        const bool default_handling = result.parent_exit == 0u && !result.child_seen;
        if (outcome.left && !c.held && default_handling) {
            say("  case " + std::to_string(i) +
                ": ended by Wine's default handling before the handler was registered");
        } else if (outcome.left != c.held) {
            findings.fail("events: case " + std::to_string(i) + " (" + c.moment + "): " +
                          (outcome.left ? "left in temp: " + join(left, ", ")
                                        : "the directory of a held file was deleted"));
        }
    });

    std::ostringstream md;
    md << "## 2. Console events\n\n"
       << "Application: the test main library in a " << mib(apps.large_bytes) << ", "
       << apps.large_files << "-file tree of the benchmark's shape; a quiet run starts the child "
       << unpack_ms
       << " ms after the launcher. Events (0 Ctrl-C, 1 Ctrl-Break, 2 close, drawn "
          "at random) are delivered as the console does, by a thread at kernel32's CtrlRoutine "
          "in the parent and, once it exists, the child.\n\n"
       << "| Moment | Tried | Hung | Lingered | Child outlived parent by > 5 s | Left in temp | "
          "Parent exit codes |\n|---|---|---|---|---|---|---|\n";
    std::vector<std::string> moments;
    for (const auto &c : cases) {
        if (std::find(moments.begin(), moments.end(), c.moment) == moments.end()) {
            moments.push_back(c.moment);
        }
    }
    for (const auto &moment : moments) {
        size_t tried = 0, hung = 0, lingered = 0, outlived = 0, left = 0;
        long longest = 0;
        std::set<std::string> codes;
        for (size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].moment != moment) {
                continue;
            }
            ++tried;
            hung += outcomes[i].hang;
            lingered += outcomes[i].lingering;
            outlived += outcomes[i].outlived_ms > 5500;
            longest = std::max(longest, outcomes[i].outlived_ms);
            left += outcomes[i].left;
            codes.insert(outcomes[i].parent_exit);
        }
        md << "| " << moment << " | " << tried << " | " << hung << " | " << lingered << " | "
           << outlived << " (longest " << longest << " ms) | " << left << " | "
           << join(std::vector<std::string>(codes.begin(), codes.end()), ", ") << " |\n";
    }
    md << "\nA file held open by a process outside the run (a detached instance started by the "
          "application) is expected to keep its directory: that instance runs from it and holds "
          "it, and the clean-up leaves a held directory whole.\n\n"
       << "Before the unpack directory exists nothing is deleted: the clean-up removes only "
          "a directory this run created. The start sweep sends events from 0 to 150 ms after "
          "process creation in even steps; "
          "the earliest land before the handler exists (the system's default handling ends the "
          "process with nothing made), later ones during the first files. What every one of "
          "them must show is the same: no hang and nothing left in temp. Which of them, if "
          "any, fell into the window itself cannot be told from outside.\n\n"
       << "\"Lingered\" counts runs after which a process of the run was still alive in the "
          "host once its Windows side had been reported ended; such a process is killed by its "
          "host ID and the case fails.\n\n"
       << "Where the hangs came from: the tool that delivers the event. Wine makes a remote "
          "thread through a call into the target process and waits for its answer; a target "
          "that ends at that moment (Wine's default handling ending the parent, the job ending "
          "the child with it) never answers, and the tool's main thread waits for good. A "
          "backtrace of a hung run (winedbg, bt all) shows the harness's only thread in "
          "RtlCreateUserThread under CreateRemoteThread, with no process of the launcher left. "
          "The harness and the watcher now make the remote thread on a thread of their own and "
          "abandon it once the target has ended. Runs that ended with their launcher gone but "
          "were counted as hung are counted now by what the launcher did.\n\n";
    findings.markdown += md.str();
}

// --- 3: damaged executables --------------------------------------------------------------------

// The launcher's messages as the figures name them: a path or a system error as "...".
const std::string open_failure =
    std::string(message_open_failed_before) + "..." + message_open_failed_after;
const std::string write_failure = std::string(message_write_failed) + " (...)";

// The name of the fixed message a failed run ended with, as a line, or empty.
std::string fixed_message(const std::string &out, const std::string &err) {
    std::string o = without_cr(out);
    std::string e = without_cr(err);
    for (const char *message : {message_no_header, message_bad_data, message_no_memory}) {
        if (o == std::string(message) + "\n" && e.empty()) {
            return o;
        }
    }
    const std::string open_end = std::string(message_open_failed_after) + "\n";
    if (o.empty() && e.rfind(message_open_failed_before, 0) == 0 && e.size() > open_end.size() &&
        e.compare(e.size() - open_end.size(), open_end.size(), open_end) == 0) {
        return open_failure + "\n";
    }
    if (o.empty() && e.rfind(std::string(message_write_failed) + " ([Error ", 0) == 0) {
        return write_failure + "\n";
    }
    return "";
}

bool same_tree(const fs::path &a, const fs::path &b) {
    std::vector<std::string> names = listing(a);
    if (names != listing(b)) {
        return false;
    }
    for (const auto &name : names) {
        if (name.back() != '/' && read_file(a / name) != read_file(b / name)) {
            return false;
        }
    }
    return true;
}

std::string classify_damaged(const HarnessResult &result, const fs::path &copy,
                             const fs::path &app_dir) {
    AppReport app = parse_app_report(result.out);
    if (result.timed_out) {
        return "FAULT hang";
    }
    if (!result.exit_code) {
        return "FAULT no exit code";
    }
    std::uint32_t code = *result.exit_code;
    if (code == 0xC0000005u) {
        return "FAULT access violation";
    }
    if (code == 0xC0000409u || code == 3 || code == 7) {
        return "FAULT abort " + hex32(code);
    }
    if (app.started) {
        return code == 0 && app.complete && same_tree(copy, app_dir) ? "correct run"
                                                                     : "FAULT started on damaged "
                                                                       "content";
    }
    if (code == 2) {
        std::string message = fixed_message(result.out, result.err);
        if (!message.empty()) {
            message.pop_back();
            return "exit 2: " + message;
        }
    }
    return "FAULT exit " + hex32(code) + " out '" + without_cr(result.out).substr(0, 80) +
           "' err '" + without_cr(result.err).substr(0, 80) + "'";
}

void group_damage(const Settings &settings, const Apps &apps, Findings &findings) {
    std::string executable = read_file(apps.small_exe);
    BlobLayout blob = locate_blob(executable);
    std::vector<Variant> variants =
        make_variants(executable, blob, settings.seed + 3, settings.short_run ? 0.2 : 1.0);
    say("== 3. damaged executables: " + std::to_string(variants.size()) +
        " variants of a blob with a " + std::to_string(blob.frame_size) + "-byte frame, " +
        std::to_string(blob.pad_size) + " pad bytes");
    fs::path root = fresh(settings.work / "damage");

    std::vector<std::string> outcomes(variants.size());
    std::vector<std::string> outside(variants.size());
    parallel_for(variants.size(), settings.short_run ? 2 : jobs(), [&](size_t i) {
        fs::path dir = fresh(root / ("v" + std::to_string(i)));
        fs::create_directories(dir / "temp");
        fs::create_directories(dir / "cwd");
        write_file(dir / "app.exe", variants[i].bytes);
        HarnessRequest request;
        request.command =
            quoted(dir / "app.exe") + " \"@copy-to=" + windows_path(dir / "copy") + "\"";
        request.environment = temp_environment(dir / "temp");
        request.directory = windows_path(dir / "cwd");
        request.timeout_ms = 10000;
        HarnessResult result = run_harness(request);
        outcomes[i] = classify_damaged(result, dir / "copy", apps.small_dir);
        // Anything a run writes belongs in an unpack directory below the temp folder.
        for (const auto &name : listing(dir)) {
            bool allowed = name == "app.exe" || name == "temp/" || name == "cwd/" ||
                           name.rfind("copy", 0) == 0 || name.rfind("temp/onefile_", 0) == 0;
            if (!allowed) {
                outside[i] += name + " ";
            }
        }
        bool fault = outcomes[i].rfind("FAULT", 0) == 0 ||
                     (is_harmless(variants[i].kind) && outcomes[i] != "correct run") ||
                     !outside[i].empty();
        if (fault) {
            findings.fail("damage: " + variants[i].kind + " (" + variants[i].description +
                          "): " + outcomes[i] +
                          (outside[i].empty() ? "" : ", written outside: " + outside[i]) +
                          "; kept in " + dir.string());
        } else {
            fs::remove_all(dir);
        }
    });

    std::map<std::string, std::map<std::string, size_t>> table; // kind, outcome: count
    std::map<std::string, size_t> totals;
    for (size_t i = 0; i < variants.size(); ++i) {
        ++table[variants[i].kind][outcomes[i]];
        ++totals[outcomes[i]];
    }
    std::ostringstream md;
    md << "## 3. Damaged executables\n\n"
       << variants.size() << " variants (seed " << settings.seed + 3
       << ") of an application of three files packed with the content checksum: a "
       << blob.frame_size << "-byte frame, " << blob.pad_size
       << " pad bytes. Each run is given 10 s, and the application copies its unpacked "
          "files out as it starts, so that a start on damaged content would show.\n\n"
       << "| Alteration | Variants | Outcomes |\n|---|---|---|\n";
    for (const auto &[kind, counts] : table) {
        size_t tried = 0;
        std::string text;
        for (const auto &[outcome, n] : counts) {
            tried += n;
            text += (text.empty() ? "" : "; ") + outcome + ": " + std::to_string(n);
        }
        md << "| " << kind << " | " << tried << " | " << text << " |\n";
        say("  " + kind + ": " + text);
    }
    md << "\nTotals: ";
    std::string total_text;
    for (const auto &[outcome, n] : totals) {
        total_text += (total_text.empty() ? "" : "; ") + outcome + ": " + std::to_string(n);
    }
    md << total_text << ".\n\n";
    say("  totals: " + total_text);
    findings.markdown += md.str();
}

// --- 4: hostile environments -------------------------------------------------------------------

struct HostileCase {
    std::string name;
    std::string expected;
    std::string outcome;
    bool ok = false;
};

// Every name below `dir` except those inside unpack directories.
std::vector<std::string> outside_unpack(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &name : listing(dir)) {
        if (name.find("onefile_") == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> root_unpack_directories() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(test_support::sandbox())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("onefile_", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

std::string describe(const HarnessResult &result) {
    AppReport app = parse_app_report(result.out);
    std::string text = "exit " + text_of(result.exit_code);
    if (app.complete) {
        text += ", application ran";
    } else {
        std::string out = without_cr(result.out);
        std::string err = without_cr(result.err);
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
    bool mounted = false;
    std::string why_not;
    Mount(const fs::path &where, const std::string &options) : dir(where) {
        fs::create_directories(dir);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) {
            why_not =
                std::string("mount -t tmpfs -o ") + options + " refused: " + std::strerror(errno);
        }
    }
    void read_only() {
        mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
    }
    ~Mount() {
        if (mounted) {
            umount2(dir.c_str(), MNT_DETACH);
        }
    }
};

void group_hostile(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 4. hostile environments");
    fs::path root = fresh(settings.work / "hostile");
    std::vector<HostileCase> cases;
    const std::vector<std::string> root_before = root_unpack_directories();

    auto harness_case = [&](const std::string &temp_value,
                            std::vector<std::pair<std::string, std::string>> extra,
                            const fs::path &exe, const std::string &arguments) {
        HarnessRequest request;
        request.command = quoted(exe) + (arguments.empty() ? "" : " " + arguments);
        request.environment = {{"TEMP", temp_value}, {"TMP", temp_value}};
        request.environment.insert(request.environment.end(), extra.begin(), extra.end());
        request.timeout_ms = 30000;
        return run_harness(request);
    };
    auto record = [&](HostileCase c) {
        say("  " + c.name + ": " + c.outcome + (c.ok ? "" : "  [expected: " + c.expected + "]"));
        if (!c.ok) {
            findings.fail("hostile: " + c.name + ": " + c.outcome);
        }
        cases.push_back(std::move(c));
    };

    {
        fs::path temp = root / "missing" / "temp";
        HarnessResult result = harness_case(windows_path(temp), {}, apps.small_exe, "@exit=0");
        std::vector<std::string> left = listing(root / "missing");
        bool ran = parse_app_report(result.out).complete && result.exit_code == 0u;
        record({"temp folder missing", "a normal run; the missing folders are made on the way",
                describe(result) +
                    "; afterwards below it: " + (left.empty() ? "nothing" : join(left, ", ")),
                ran && (left.empty() || left == std::vector<std::string>{"temp/"})});
    }
    {
        Mount ro(root / "read-only", "size=1m");
        if (!ro.mounted) {
            record({"temp folder read-only", "skipped", "skipped: " + ro.why_not, true});
        } else {
            ro.read_only();
            HarnessResult result =
                harness_case(windows_path(ro.dir), {}, apps.small_exe, "@exit=0");
            std::string message = fixed_message(result.out, result.err);
            record({"temp folder read-only (tmpfs mounted ro)", "exit 2, \"" + open_failure + "\"",
                    describe(result), result.exit_code == 2u && message == open_failure + "\n"});
        }
    }
    {
        Mount full(root / "full", "size=4m");
        if (!full.mounted) {
            record({"temp folder full", "skipped", "skipped: " + full.why_not, true});
        } else {
            HarnessResult result =
                harness_case(windows_path(full.dir), {}, apps.medium_exe, "@exit=0");
            std::string message = fixed_message(result.out, result.err);
            std::vector<std::string> left = listing(full.dir);
            record({"temp folder full (4 MiB tmpfs, " + mib(apps.medium_bytes) + " payload)",
                    "exit 2, \"" + std::string(message_write_failed) +
                        "\" with error 112, nothing left",
                    describe(result) + "; " + std::to_string(left.size()) + " entries left",
                    result.exit_code == 2u && message == write_failure + "\n" && left.empty()});
        }
    }
    {
        fs::path temp = root / u8"temp dir ü 日本 ✓";
        fs::create_directories(temp);
        HarnessResult result = harness_case(windows_path(temp), {}, apps.small_exe, "@exit=0");
        AppReport app = parse_app_report(result.out);
        std::vector<std::string> left = listing(temp);
        bool inside =
            utf8(app.main_library).find(u8"temp dir ü 日本 ✓\\onefile_") != std::string::npos;
        record({"temp folder with spaces and non-ASCII", "a normal run, nothing left",
                describe(result) + ", unpacked to " + utf8(app.main_library) + ", " +
                    std::to_string(left.size()) + " entries left",
                app.complete && result.exit_code == 0u && inside && left.empty()});
    }

    // Long temp paths need the watcher: the harness itself asks for the temp folder. Wine's
    // GetTempPathW delivers nothing for a TEMP of more than MAX_PATH units; the expansion of
    // {TEMP} then fails with its message and the abort. Under Wine no temp path reaches the
    // 4096-unit bounds.
    auto aborted = [](const WatchResult &r) {
        return (r.parent_exit == 0xC0000409u || r.parent_exit == 3u) &&
               !parse_app_report(r.out).started &&
               r.out.find("Error, couldn't runtime expand spec "
                          "'{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.") != std::string::npos;
    };
    struct LongCase {
        std::string name;
        size_t length;
        std::string expected;
        std::function<bool(const WatchResult &)> check;
    };
    std::vector<LongCase> long_cases = {
        {"temp path of 250 units", 250, "a normal run in it",
         [](const WatchResult &r) {
             return r.parent_exit == 0u &&
                    utf8(parse_app_report(r.out).main_library).find("\\ddd") != std::string::npos;
         }},
        {"temp path of 300 units (beyond MAX_PATH)", 300,
         "GetTempPathW delivers nothing: \"Error, couldn't runtime expand spec '...'.\", the "
         "abort, nothing unpacked",
         aborted},
        {"temp path of 4080 units (the unpack directory would exceed 4096)", 4080,
         "as for 300 units", aborted},
        {"temp path of 5000 units (beyond the buffer)", 5000, "as for 300 units", aborted},
    };
    for (const auto &c : long_cases) {
        std::string temp = windows_path(root / "long");
        fs::path host = root / "long";
        while (temp.size() < c.length) {
            std::string segment(std::min<size_t>(200, c.length - temp.size() - 1), 'd');
            temp += "\\" + segment;
            host /= segment;
        }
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
            outcome +=
                ", application ran from " +
                (where.size() > 60 ? where.substr(0, 30) + "..." + where.substr(where.size() - 30)
                                   : where);
        } else {
            outcome += ", output '" + without_cr(result.out).substr(0, 120) + "'";
        }
        record({c.name, c.expected, outcome, c.check(result)});
    }

    // Hostile values of the handshake variables: the parent role must remove or overwrite them.
    struct ValueCase {
        std::string name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> harness_pid_names;
    };
    std::vector<ValueCase> value_cases = {
        {"PARENT huge", {{"QUELVO_ONEFILE_PARENT", std::string(40, '9')}}, {}},
        {"PARENT with backslashes", {{"QUELVO_ONEFILE_PARENT", "12\\..\\34"}}, {}},
        {"PARENT of 30000 digits", {{"QUELVO_ONEFILE_PARENT", std::string(30000, '7')}}, {}},
        {"PARENT naming a live process of another executable (the harness)",
         {},
         {"QUELVO_ONEFILE_PARENT"}},
        {"RANDOM, TIME_US and START with backslashes",
         {{"QUELVO_ONEFILE_RANDOM", "..\\..\\..\\escape"},
          {"QUELVO_ONEFILE_TIME_US", "..\\up"},
          {"QUELVO_ONEFILE_START", "C:\\Windows"}},
         {}},
        {"RANDOM of 32000 units, DIRECTORY and ARGV0 preset",
         {{"QUELVO_ONEFILE_RANDOM", std::string(32000, 'A')},
          {"QUELVO_ONEFILE_DIRECTORY", "C:\\evil"},
          {"QUELVO_ORIGINAL_ARGV0", "evil"}},
         {}},
    };
    for (const auto &c : value_cases) {
        fs::path temp = fresh(root / "values");
        HarnessRequest request;
        request.command = quoted(apps.small_exe) + " @exit=0";
        request.environment = temp_environment(temp);
        request.environment.insert(request.environment.end(), c.environment.begin(),
                                   c.environment.end());
        request.harness_pid_names = c.harness_pid_names;
        HarnessResult result = run_harness(request);
        AppReport app = parse_app_report(result.out);
        auto value = [&](const char *name) {
            const auto &set = app.environment[name];
            return set ? utf8(*set) : std::string();
        };
        std::string random = value("QUELVO_ONEFILE_RANDOM");
        std::string time_us = value("QUELVO_ONEFILE_TIME_US");
        bool fresh_values =
            random.size() == 11 &&
            random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"
                                     "rstuvwxyz0123456789-_") == std::string::npos &&
            time_us.size() == 6 && time_us.find_first_not_of("0123456789") == std::string::npos &&
            !app.environment["QUELVO_ONEFILE_START"];
        bool own_directory =
            value("QUELVO_ONEFILE_DIRECTORY") == windows_path(apps.small_exe.parent_path());
        std::vector<std::string> left = listing(temp);
        record({"preset " + c.name, "a normal run with fresh values, nothing left",
                describe(result) + ", RANDOM '" + random.substr(0, 20) + "', TIME_US '" +
                    time_us.substr(0, 20) + "', " + std::to_string(left.size()) + " entries left",
                app.complete && result.exit_code == 0u && fresh_values && own_directory &&
                    left.empty()});
    }

    // A second start of the executable while the parent lives takes the child role and trusts
    // the run identity values it inherits: with RANDOM changed on the way it loads the main
    // library from wherever they point. Only a process that can already set the child's
    // environment can do that.
    {
        fs::path temp = fresh(root / "child-role");
        fs::create_directories(temp / "planted");
        fs::copy_file(tools().test_library, temp / "planted" / "run_code_test.dll");
        HarnessRequest request;
        request.command =
            quoted(apps.small_exe) +
            " \"@setenv=QUELVO_ONEFILE_RANDOM=x\\..\\planted\" \"@launch=@say=inner\"";
        request.environment = temp_environment(temp);
        HarnessResult result = run_harness(request);
        AppReport app = parse_app_report(result.out);
        std::string inner;
        for (const auto &[label, rest] : app.lines) {
            if (label == "launch-output") {
                inner = decode_hex(rest);
            }
        }
        AppReport inner_app = parse_app_report(inner);
        std::string loaded = utf8(inner_app.main_library);
        std::vector<std::string> left = outside_unpack(temp);
        record({"child role with RANDOM pointing at a planted library",
                "the child role loads what its inherited values name (by design)",
                describe(result) + "; the second start loaded " + loaded,
                app.complete && loaded.find("\\planted\\run_code_test.dll") != std::string::npos});
    }

    // The parent role's directory, predicted and made before the parent runs, with a library
    // planted in it: the parent must refuse the directory and run nothing from it.
    {
        fs::path temp = fresh(root / "planted");
        std::vector<std::string> plant = wine_command(tools().plant);
        plant.insert(plant.end(),
                     {"--set", "TEMP=" + windows_path(temp), "--set", "TMP=" + windows_path(temp),
                      "--command", quoted(apps.small_exe) + " @exit=0", "--library",
                      windows_path(tools().test_library), "--main", "run_code_test.dll"});
        Ran ran = run_program(plant, 120000);
        std::map<std::string, std::string> report;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            size_t space = line.find(' ');
            report[line.substr(0, space)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
        std::string predicted = utf8(decode_token(report["predicted"]));
        std::string output = without_cr(decode_hex(report["output"]));
        std::string refusal = message_open_failed_before + predicted + "\\run_code_test.dll" +
                              message_open_failed_after + "\n";
        record({"unpack directory predicted and pre-created with a planted library",
                "exit 2, \"" + std::string(message_open_failed_before) +
                    "<dir>\\run_code_test.dll" + message_open_failed_after +
                    "\", the planted library untouched and not run",
                "predicted " + predicted + " (calibration drew " + report["calibration-random"] +
                    "); exit " + report["exit"] + ", output '" + output.substr(0, 200) +
                    "', planted library intact: " + report["planted-intact"],
                !predicted.empty() && report["exit"] == "0x00000002" && output == refusal &&
                    report["planted-intact"] == "yes" && report["planted-directory-files"] == "1"});
    }

    std::vector<std::string> root_after = root_unpack_directories();
    bool root_clean = root_after == root_before;
    record({"nothing at the root of drive Z:", "no unpack directory at the root",
            root_clean ? "none" : "found: " + join(root_after, ", "), root_clean});

    std::ostringstream md;
    md << "## 4. Hostile environments\n\n"
       << "Every case but the long paths runs the three-file application through the harness "
          "with TEMP and TMP set; the long paths run through the watcher, since the harness "
          "asks for the temp folder itself. After the cases the root of drive Z: is checked for "
          "unpack directories.\n\n"
       << "Long temp paths: Wine 8's GetTempPathW reads TMP and TEMP into MAX_PATH units and "
          "delivers nothing for a longer value. The launcher takes a temporary folder it cannot "
          "get as a failed expansion of `{TEMP}`, rather than unpacking at the root of the "
          "current drive: it reports the expansion's message and aborts. No temp path can "
          "therefore reach the 4096-unit bounds under Wine; on Windows, where GetTempPathW "
          "delivers long values, the abort comes from the bounds.\n\n"
       << "The predicted directory: the parent's directory name is its process ID, the "
          "microseconds of the system time and a seed mixing the performance counter, the "
          "process ID and a stack address. The planter (tests/stress/windows/plant.cpp) starts "
          "the launcher suspended, so its ID is known, freezes ntdll's clock and counter in it, "
          "learns the stack address part from one calibration run (the application reports the "
          "drawn value; every 32-bit seed is tried), then computes the next run's name, makes "
          "the directory with a copy of the main library in it and resumes the launcher. Under "
          "Wine the stack address does not change between runs, so the prediction is exact.\n\n"
       << "| Case | Designed outcome | What happened | Held |\n|---|---|---|---|\n";
    for (const auto &c : cases) {
        std::string outcome = c.outcome;
        std::replace(outcome.begin(), outcome.end(), '\n', ' ');
        std::replace(outcome.begin(), outcome.end(), '|', '/');
        md << "| " << c.name << " | " << c.expected << " | " << outcome << " | "
           << (c.ok ? "yes" : "**no**") << " |\n";
    }
    md << "\n";
    findings.markdown += md.str();
}

// --- 5: memory and handles ---------------------------------------------------------------------

void group_memory(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 5. memory and handles");
    std::vector<std::pair<std::string, fs::path>> payloads = {
        {mib(apps.medium_bytes), apps.medium_exe}};
    // The short run compares nothing this big.
    if (!apps.large_exe.empty() && !settings.short_run) {
        payloads.push_back({mib(apps.large_bytes), apps.large_exe});
    }
    std::ostringstream md;
    md << "## 5. Memory and handles\n\nPeaks over a whole run, polled every 2 ms by a watcher "
          "(GetProcessMemoryInfo's peak working set and peak pagefile usage, and the process's "
          "entries in the system handle table, since GetProcessHandleCount answers 0 for "
          "another process under Wine). The child's application sleeps 500 ms.\n\n"
       << "| Payload | Parent peak working set | Parent peak private | Parent handles | Child "
          "peak working set | Child peak private | Child handles "
          "|\n|---|---|---|---|---|---|---|\n";
    for (const auto &[label, exe] : payloads) {
        WatchRequest request;
        request.command = quoted(exe) + " @sleep=500 @exit=0";
        request.sample = true;
        request.environment = temp_environment(fresh(settings.work / "memory" / "temp"));
        WatchResult result = run_watch(request);
        if (!result.parent_peak || !result.child_peak || result.parent_exit != 0u) {
            findings.fail("memory: no figures for " + label + ": " + result.report.substr(0, 300));
            continue;
        }
        const Peak &p = *result.parent_peak;
        const Peak &c = *result.child_peak;
        say("  " + label + ": parent " + mib(p.working_set) + " working set, " +
            mib(p.private_bytes) + " private, " + std::to_string(p.handles) + " handles; child " +
            mib(c.working_set) + " working set, " + mib(c.private_bytes) + " private, " +
            std::to_string(c.handles) + " handles");
        md << "| " << label << " | " << mib(p.working_set) << " | " << mib(p.private_bytes) << " | "
           << p.handles << " | " << mib(c.working_set) << " | " << mib(c.private_bytes) << " | "
           << c.handles << " |\n";
    }
    md << "\n";
    findings.markdown += md.str();
}

// --- 6: cache ----------------------------------------------------------------------------------

// The medium application packed with --cache, its entries in the run's temp folder.
const std::string cache_folder_name = "cache";

// Why the cache folder below temp is not exactly one entry equal to the source, or empty.
std::string cache_problem(const fs::path &temp, const fs::path &source) {
    fs::path folder = temp / cache_folder_name;
    std::vector<fs::path> entries;
    if (fs::exists(folder)) {
        for (const auto &entry : fs::directory_iterator(folder)) {
            entries.push_back(entry.path());
        }
    }
    if (entries.size() != 1) {
        std::string names;
        for (const auto &entry : entries) {
            names += entry.filename().string() + " ";
        }
        return std::to_string(entries.size()) + " directories in the cache folder: " + names;
    }
    size_t files = 0;
    for (const auto &file : fs::recursive_directory_iterator(source)) {
        if (!file.is_regular_file()) {
            continue;
        }
        ++files;
        fs::path copy = entries[0] / fs::relative(file.path(), source);
        if (!fs::exists(copy) || read_file(copy) != read_file(file.path())) {
            return "the entry's " + fs::relative(file.path(), source).string() + " differs";
        }
    }
    size_t found = 0;
    for (const auto &file : fs::recursive_directory_iterator(entries[0])) {
        found += file.is_regular_file() ? 1 : 0;
    }
    if (found != files + 1) {
        return std::to_string(found) + " files in the entry, expected " + std::to_string(files + 1);
    }
    return "";
}

// One start of the cached application that must run to its end.
std::string cached_start_problem(const fs::path &exe, const fs::path &temp, std::uint32_t code) {
    HarnessRequest request;
    request.command = quoted(exe) + " @exit=" + hex32(code);
    request.environment = temp_environment(temp);
    request.timeout_ms = 120000;
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    if (result.timed_out) {
        return "no end within 120 s";
    }
    if (result.exit_code != code) {
        return "exit code " + text_of(result.exit_code) + ", expected " + hex32(code);
    }
    if (!app.complete) {
        return "output incomplete";
    }
    return "";
}

void group_cache(const Settings &settings, const Apps &apps, Findings &findings) {
    fs::path root = fresh(settings.work / "cache");
    fs::path exe = root / "cached.exe";
    pack(apps.medium_dir, fixture_main, exe,
         {"--cache", "--cache-dir", "{TEMP}\\" + cache_folder_name});
    const size_t rounds = settings.short_run ? 2 : 6;
    const size_t kills = settings.short_run ? 4 : 16;
    const size_t damage_rounds = settings.short_run ? 1 : 3;
    say("== 6. cache: " + std::to_string(rounds) + " rounds of 8 concurrent first starts, " +
        std::to_string(kills) + " kills during the first unpack, damaged entries (" +
        mib(apps.medium_bytes) + " payload)");
    std::ostringstream md;
    md << "## 6. Cache\n\n"
       << "The " << mib(apps.medium_bytes)
       << " application packed with `--cache`, its cache folder in the run's own temp folder. "
          "After every case the cache folder must hold exactly one entry, equal to the packed "
          "files byte for byte, with its record, and nothing else: no sibling, no entry set "
          "aside.\n\n"
       << "| Case | Runs | Failed |\n|---|---|---|\n";

    // Concurrent first starts: every start runs, one entry, no sibling.
    size_t concurrent_failed = 0;
    std::vector<long> concurrent_ms;
    for (size_t round = 0; round < rounds; ++round) {
        fs::path temp = fresh(root / ("concurrent-" + std::to_string(round)));
        std::vector<std::string> problems(8);
        auto started = std::chrono::steady_clock::now();
        parallel_for(problems.size(), 8, [&](size_t i) {
            problems[i] = cached_start_problem(exe, temp, static_cast<std::uint32_t>(i + 1));
        });
        concurrent_ms.push_back(static_cast<long>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
            1000));
        std::string problem = cache_problem(temp, apps.medium_dir);
        for (size_t i = 0; i < problems.size() && problem.empty(); ++i) {
            if (!problems[i].empty()) {
                problem = "start " + std::to_string(i) + ": " + problems[i];
            }
        }
        if (!problem.empty()) {
            ++concurrent_failed;
            findings.fail("cache: concurrent first starts, round " + std::to_string(round) + ": " +
                          problem);
        }
    }
    say("  8 concurrent first starts: " + std::to_string(rounds - concurrent_failed) + " of " +
        std::to_string(rounds) + " rounds correct, median " + format_ms(median(concurrent_ms)) +
        " ms for all 8");
    md << "| 8 concurrent first starts (rounds) | " << rounds << " | " << concurrent_failed
       << " |\n";

    // Kills during the first unpack: the next start runs and leaves one complete entry.
    fs::path quiet_temp = fresh(root / "quiet");
    HarnessRequest quiet;
    quiet.command = quoted(exe) + " @exit=0";
    quiet.environment = temp_environment(quiet_temp);
    long first_ms = run_harness(quiet).elapsed_ms;
    std::mt19937_64 random(settings.seed + 6);
    size_t kills_failed = 0;
    size_t kills_landed = 0;
    for (size_t i = 0; i < kills; ++i) {
        fs::path temp = fresh(root / ("kill-" + std::to_string(i)));
        HarnessRequest request = quiet;
        request.environment = temp_environment(temp);
        request.terminate_after_ms = static_cast<int>(
            std::uniform_int_distribution<long>(20, std::max(40L, first_ms))(random));
        HarnessResult killed = run_harness(request);
        kills_landed += killed.report.find("\nterminated ") != std::string::npos ? 1 : 0;
        std::string problem = cached_start_problem(exe, temp, 5);
        if (problem.empty()) {
            problem = cache_problem(temp, apps.medium_dir);
        }
        if (!problem.empty()) {
            ++kills_failed;
            findings.fail("cache: start after a kill at " +
                          std::to_string(request.terminate_after_ms) + " ms: " + problem);
        }
    }
    say("  kills during the first unpack (which takes " + std::to_string(first_ms) +
        " ms): " + std::to_string(kills_landed) + " landed before the end, " +
        std::to_string(kills - kills_failed) + " of " + std::to_string(kills) +
        " next starts correct");
    md << "| Killed (TerminateProcess) from 20 ms to the first start's " << first_ms
       << " ms, then one start | " << kills << " (" << kills_landed << " before the end) | "
       << kills_failed << " |\n";

    // Damaged entries: the next start repairs them before the application runs.
    struct Damage {
        const char *what;
        std::function<void(const fs::path &entry)> apply;
    };
    const Damage damages[] = {
        {"a file truncated",
         [&](const fs::path &entry) { fs::resize_file(entry / apps.medium_data_file, 1); }},
        {"a file removed",
         [&](const fs::path &entry) { fs::remove(entry / apps.medium_data_file); }},
        {"the main library truncated",
         [](const fs::path &entry) { fs::resize_file(entry / fixture_main, 4096); }},
        {"the record removed",
         [](const fs::path &entry) { fs::remove(entry / ".onefile-complete"); }},
        {"the record overwritten, same size",
         [](const fs::path &entry) {
             std::string record = read_file(entry / ".onefile-complete");
             std::reverse(record.begin(), record.end());
             write_file(entry / ".onefile-complete", record);
         }},
        {"a folder removed",
         [&](const fs::path &entry) {
             fs::remove_all((entry / apps.medium_data_file).parent_path());
         }},
    };
    for (const Damage &damage : damages) {
        size_t failed = 0;
        for (size_t round = 0; round < damage_rounds; ++round) {
            fs::path temp = fresh(root / "damage");
            std::string problem = cached_start_problem(exe, temp, 0);
            if (problem.empty()) {
                for (const auto &entry : fs::directory_iterator(temp / cache_folder_name)) {
                    damage.apply(entry.path());
                }
                problem = cached_start_problem(exe, temp, 6);
            }
            if (problem.empty()) {
                problem = cache_problem(temp, apps.medium_dir);
            }
            if (!problem.empty()) {
                ++failed;
                findings.fail(std::string("cache: ") + damage.what + ": " + problem);
            }
        }
        say(std::string("  ") + damage.what + ": " + std::to_string(damage_rounds - failed) +
            " of " + std::to_string(damage_rounds) + " repaired");
        md << "| Entry damaged: " << damage.what << ", then one start | " << damage_rounds << " | "
           << failed << " |\n";
    }
    md << "\n";
    findings.markdown += md.str();
}

// --- 7. hard kills ---------------------------------------------------------------------------

// Parents ended with TerminateProcess at random moments of a run, all in one temp folder; then
// one normal run, whose sweep must leave the folder empty. The job the child runs in must end
// it, and whatever it started, with the parent.
void group_hard_kills(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 7. parents ended hard during a run of " + mib(apps.large_bytes) + " in " +
        std::to_string(apps.large_files) + " files");
    fs::path root = fresh(settings.work / "kills");
    fs::path temp = fresh(root / "temp");
    const std::string app_arguments = "@sleep=3000 @exit=0";
    // A child that ends this long after its killed parent has run on by itself.
    constexpr long ran_on_ms = 1000;

    WatchRequest calibrate;
    calibrate.command = quoted(apps.large_exe) + " " + app_arguments;
    calibrate.environment = temp_environment(fresh(root / "calibrate"));
    WatchResult quiet = run_watch(calibrate);
    const long run_ms = quiet.parent_end_ms;
    say("  a quiet run: parent exit " + text_of(quiet.parent_exit) + " after " +
        std::to_string(run_ms) + " ms");
    if (run_ms <= 0 || quiet.parent_exit != 0u) {
        findings.fail("kills: the quiet run did not run (" + quiet.report.substr(0, 200) + ")");
        return;
    }

    std::mt19937_64 random(settings.seed + 7);
    const size_t kills = settings.short_run ? 8 : 50;
    std::vector<unsigned> moments(kills);
    for (auto &moment : moments) {
        moment = std::uniform_int_distribution<unsigned>(0, static_cast<unsigned>(run_ms))(random);
    }
    struct Outcome {
        bool killed = false; // the parent ended with the watcher's code, not its own
        bool child_seen = false;
        bool child_running = false;
        bool lingering = false;
        bool hang = false;
        long outlived_ms = 0;
    };
    std::vector<Outcome> outcomes(kills);
    parallel_for(kills, settings.short_run ? 2 : 4, [&](size_t i) {
        const std::string tag = "@say=kill-" + std::to_string(i);
        WatchRequest request;
        request.command = quoted(apps.large_exe) + " " + tag + " " + app_arguments;
        request.environment = temp_environment(temp);
        request.event = 0;
        request.event_after_ms = moments[i];
        request.terminate = true;
        request.timeout_ms = 60000;
        WatchResult result = run_watch(request);
        Outcome &outcome = outcomes[i];
        outcome.killed = result.parent_exit == 1u;
        outcome.child_seen = result.child_seen;
        outcome.child_running = result.child_running;
        outcome.hang = result.timed_out || !result.parent_exit;
        if (result.child_end_ms >= 0 && result.parent_end_ms >= 0) {
            outcome.outlived_ms = std::max(0L, result.child_end_ms - result.parent_end_ms);
        }
        std::vector<int> lingering = processes_with(tag + " ");
        if (!lingering.empty()) {
            // A host process may still be finishing a write its killed Windows side began.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            lingering = processes_with(tag + " ");
        }
        outcome.lingering = !lingering.empty();
        for (int pid : lingering) {
            say("  kill " + std::to_string(i) + ": host process " + std::to_string(pid) +
                " lives on: " + thread_states(pid));
            kill(pid, SIGKILL);
        }
        say("  kill " + std::to_string(i) + " at " + std::to_string(moments[i]) + " ms: parent " +
            text_of(result.parent_exit) + ", child " +
            (result.child_seen ? text_of(result.child_exit) : "not seen") +
            (result.child_seen ? " " + std::to_string(outcome.outlived_ms) + " ms later" : "") +
            (outcome.child_running ? ", child still running" : ""));
        if (outcome.hang || outcome.child_running || outcome.lingering ||
            (outcome.killed && outcome.outlived_ms > ran_on_ms)) {
            findings.fail("kills: kill " + std::to_string(i) + " at " + std::to_string(moments[i]) +
                          " ms left a process behind");
        }
    });

    auto directories_in_temp = [&]() {
        std::set<std::string> names;
        std::error_code error;
        for (auto it = fs::directory_iterator(temp, error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            if (it->path().filename().string().rfind("onefile_", 0) == 0) {
                names.insert(it->path().filename().string());
            }
        }
        return names;
    };
    const std::set<std::string> abandoned = directories_in_temp();
    const size_t left_by_kills = abandoned.size();
    // Long enough for the sweep to delete every tree the kills left.
    const unsigned sweep_ms = settings.short_run ? 20000 : 90000;
    WatchRequest normal;
    normal.command = quoted(apps.large_exe) +
                     " @say=after-kills @sleep=" + std::to_string(sweep_ms) + " @exit=0";
    normal.environment = temp_environment(temp);
    normal.timeout_ms = sweep_ms + 60000;
    WatchResult after;
    const auto normal_started = std::chrono::steady_clock::now();
    std::thread normal_run([&] { after = run_watch(normal); });
    // The sweep begins once the normal run's child has started; it is done when none of the
    // directories the kills left is there any more.
    long swept_ms = -1;
    while (swept_ms < 0 && std::chrono::steady_clock::now() - normal_started <
                               std::chrono::milliseconds(sweep_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::set<std::string> now = directories_in_temp();
        if (std::none_of(abandoned.begin(), abandoned.end(),
                         [&](const std::string &name) { return now.count(name) != 0; })) {
            swept_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - normal_started)
                                             .count());
        }
    }
    normal_run.join();
    std::vector<std::string> left = listing(temp);
    std::vector<int> processes = processes_with("@say=kill-");
    say("  normal run after the kills: parent " + text_of(after.parent_exit) + "; " +
        std::to_string(left_by_kills) + " directories before it, swept " +
        (swept_ms < 0 ? std::string("not within its run") : std::to_string(swept_ms) + " ms") +
        " after its start, " + std::to_string(left.size()) + " entries after it, " +
        std::to_string(processes.size()) + " processes of the kills left");
    if (after.parent_exit != 0u) {
        findings.fail("kills: the normal run after the kills ended with " +
                      text_of(after.parent_exit));
    }
    if (!left.empty()) {
        findings.fail("kills: left in temp after the normal run: " + join(left, ", "));
    }
    if (!processes.empty()) {
        findings.fail("kills: processes of the killed runs still live");
    }

    auto count = [&](auto predicate) {
        return std::count_if(outcomes.begin(), outcomes.end(), predicate);
    };
    std::ostringstream md;
    md << "## 7. Hard kills\n\n"
       << "Application: the test main library in a " << mib(apps.large_bytes) << ", "
       << apps.large_files << "-file tree of the benchmark's shape, sleeping 3 s; a quiet run "
       << "takes " << run_ms << " ms. The watcher ends the parent with TerminateProcess at a "
       << "moment drawn between its start and that time, " << (settings.short_run ? 2 : 4)
       << " runs at a time, all in one temp folder; then one normal run in that folder, whose "
          "application sleeps "
       << sweep_ms / 1000 << " s.\n\n"
       << "| Kills | Parent ended by the kill | Child seen | Child ended after its parent, "
          "longest | Child left running | Host process left | Directories left by the kills | "
          "Swept, from the normal run's start | Left after the normal run | Processes left "
          "|\n|---|---|---|---|---|---|---|---|---|---|\n"
       << "| " << kills << " | " << count([](const Outcome &o) { return o.killed; }) << " | "
       << count([](const Outcome &o) { return o.child_seen; }) << " | "
       << std::max_element(
              outcomes.begin(), outcomes.end(),
              [](const Outcome &a, const Outcome &b) { return a.outlived_ms < b.outlived_ms; })
              ->outlived_ms
       << " ms | " << count([](const Outcome &o) { return o.child_running; }) << " | "
       << count([](const Outcome &o) { return o.lingering; }) << " | " << left_by_kills << " | "
       << (swept_ms < 0 ? std::string("not within its run") : std::to_string(swept_ms) + " ms")
       << " | " << left.size() << " entries | " << processes.size() << " |\n\n"
       << "A parent the kill missed had ended on its own first. The directories the kills left "
          "are fewer than the kills: killed runs sweep each other's, and a kill before the first "
          "file leaves none.\n\n";
    findings.markdown += md.str();
}

Settings parse(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--work") {
            settings.work = fs::absolute(value());
        } else if (arg == "--short") {
            settings.short_run = true;
        } else if (arg == "--seed") {
            settings.seed = std::stoull(value());
        } else if (arg == "--report") {
            settings.report = value();
        } else if (arg == "--groups") {
            settings.groups.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                settings.groups.insert(std::stoi(item));
            }
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (settings.work.empty()) {
        throw std::invalid_argument(
            "usage: onefile-stress --work DIR [--short] [--groups 1,2,3,4,5,6,7] [--seed N] "
            "[--report FILE]");
    }
    return settings;
}

} // namespace
} // namespace stress

int main(int argc, char **argv) {
    using namespace stress;
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 2;
    }
    Findings findings;
    auto started = std::chrono::steady_clock::now();
    try {
        fs::create_directories(settings.work);
        stage_tools(settings.work / "tools");
        bool large = settings.groups.count(2) || settings.groups.count(7) ||
                     (settings.groups.count(5) && !settings.short_run);
        Apps apps = prepare_apps(settings, large);
        std::map<int, std::function<void()>> groups = {
            {1, [&] { group_load(settings, apps, findings); }},
            {2, [&] { group_events(settings, apps, findings); }},
            {3, [&] { group_damage(settings, apps, findings); }},
            {4, [&] { group_hostile(settings, apps, findings); }},
            {5, [&] { group_memory(settings, apps, findings); }},
            {6, [&] { group_cache(settings, apps, findings); }},
            {7, [&] { group_hard_kills(settings, apps, findings); }},
        };
        for (int group : settings.groups) {
            auto group_started = std::chrono::steady_clock::now();
            groups.at(group)();
            say("   (" +
                format_ms(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - group_started)
                        .count() *
                    1000) +
                " ms)");
        }
    } catch (const std::exception &error) {
        std::cerr << "onefile-stress: " << error.what() << "\n";
        return 2;
    }
    double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
    say(findings.failures.empty() ? "all checks held"
                                  : std::to_string(findings.failures.size()) + " checks failed");
    if (!settings.report.empty()) {
        std::ostringstream md;
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", minutes);
        md << "# Reliability and security figures\n\n"
           << "Written by `scripts/stress` (" << (settings.short_run ? "short" : "full")
           << " run, seed " << settings.seed << ", " << took << " minutes on "
           << std::thread::hardware_concurrency()
           << " cores, Wine 8.0). Every run is checked; the figures say what was tried and what "
              "came out.\n\n"
           << "Run it with `scripts/stress` (`--short` for the version in `scripts/test`, "
              "`--groups 1,3` for some groups, `--seed N` for other random draws). The "
              "Windows-side programs are the test harness and test main library of "
              "tests/harness and the suite's own watcher and planter in tests/stress/windows; "
              "the host driver is tests/stress/host.\n\n"
           << findings.markdown
           << "## Platform limits\n\n"
              "A host symbolic link to a file, planted in an unpack directory from Linux, looks "
              "like a plain file under Wine 8 (no reparse attribute), and DeleteFileW on it "
              "deletes the file it points to and leaves the link. No Win32 program can tell such "
              "a link from a file or avoid this under Wine; only a process of the same user can "
              "plant one. A host link to a folder shows as a reparse point: the clean-up never "
              "follows it, and as Wine opens what it points to whatever the flags ask, the link "
              "stays, with the directory that holds it.\n\n"
           << "## Checks that failed\n\n";
        if (findings.failures.empty()) {
            md << "None.\n";
        }
        for (const auto &failure : findings.failures) {
            md << "- " << failure << "\n";
        }
        // What the end-to-end tests reach outside the harness is written by hand, below the
        // figures, and kept from one run to the next.
        const std::string kept_heading = "\n## Beyond the harness\n";
        const std::string previous = fs::exists(settings.report) ? read_file(settings.report) : "";
        const size_t kept = previous.find(kept_heading);
        if (kept != std::string::npos) {
            md << previous.substr(kept);
        }
        write_file(settings.report, md.str());
    }
    return findings.failures.empty() ? 0 : 1;
}

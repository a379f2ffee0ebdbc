/*
 * Holds what the stress groups share: thread-aware output and failure recording, a parallel loop,
 * the packed test applications, helpers for starting runs and the formatting of figures.
 * prepare_apps is called once before the groups; it builds a small, a medium and, on request, a
 * large tree below the work directory, packs them and returns an Apps with their paths and sizes,
 * which the groups then only read. During the groups, checks from several threads meet in
 * Findings, whose list later decides the exit status and fills the report.
 */
#include "suite.h"

#include "common/messages.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace stress {

void Findings::fail(const std::string &what) {
    // The lock covers both the list and the printed line, since checks may fail on several workers
    // of parallel_for at once.
    std::lock_guard<std::mutex> guard(lock);
    failures.push_back(what);
    std::cout << "  FAILED: " << what << std::endl;
}

void say(const std::string &line) {
    // The lock is static, so all callers share the one mutex and lines from different threads do
    // not mix.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::cout << line << std::endl;
}

// Workers draw the next index from a shared counter, so a slow body holds up only its own worker.
// The order of the calls is not fixed, and body must guard what it shares. It must not throw
// either: an exception leaving a thread ends the program.
void parallel_for(size_t count, unsigned jobs, const std::function<void(size_t)> &body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::max(1u, jobs); ++j) {
        workers.emplace_back([&]() {
            // The increment returns the old value, so no index is handed out twice. With count 3
            // the workers get 0, 1 and 2 between them, and each stops at its first value of 3 or
            // more; with count 0 body is not called.
            for (size_t i; (i = next++) < count;) {
                body(i);
            }
        });
    }
    // The workers use next, count and body by reference, so all must be joined before this
    // function returns.
    for (auto &worker : workers) {
        worker.join();
    }
}

unsigned jobs() {
    return std::max(1u, std::thread::hardware_concurrency() - 1);
}

// --- the applications ------------------------------------------------------------------------

const std::string fixture_main = "tarvolinde.dll";

namespace {

std::string test_program_name() {
    return tools().test_program.filename().string();
}

// TREE once more as VARIANT with the test program and the library it imports beside its files
// (hard links to them), unless it is there already, packed with the program as its main into
// EXE.
MainVariant program_variant(const fs::path &tree, const fs::path &variant, const fs::path &exe,
                            size_t tree_files, bool have_variant) {
    // The returned file count uses the size of this array, so a tree of 300 files is reported as
    // 302 and a further entry here is counted without another change.
    const fs::path *const added[] = {&tools().test_program, &tools().test_program_dependency};
    if (!have_variant) {
        fs::remove_all(variant);
        // Hard links save the space of a second tree but share the content: writing into a file of
        // one tree in place changes the other. Both must lie on one file system.
        fs::copy(tree, variant, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        for (const fs::path *file : added) {
            fs::copy_file(*file, variant / file->filename());
        }
    }
    pack(variant, test_program_name(), exe);
    return {"program", exe, tree_files + std::size(added)};
}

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

// The first file below DIR other than the main library, relative to DIR.
std::string data_file(const fs::path &dir) {
    // The order of the iteration is not specified, so "first" may be a different file on another
    // machine. An empty result means that the tree holds nothing but the main library.
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != fixture_main) {
            return fs::relative(entry.path(), dir).string();
        }
    }
    return "";
}

void make_fixture(const fs::path &dir, double scale) {
    fs::remove_all(dir);
    Ran ran = run_program({tools().fixture.string(), "--out", dir.string(), "--main-library",
                           tools().test_library.string(), "--scale", std::to_string(scale)});
    // Nothing can be tested without the tree, so this throws rather than recording a failure, and
    // main ends with status 2.
    if (ran.status != 0) {
        throw std::runtime_error("the fixture generator failed for " + dir.string());
    }
}

void prepare_small(const Settings &settings, const fs::path &root, Apps &apps) {
    apps.small_dir = root / "small";
    fs::remove_all(apps.small_dir);
    fs::create_directories(apps.small_dir / "data" / "deep" / "er");
    fs::copy_file(tools().test_library, apps.small_dir / "run_code_test.dll");
    std::string text;
    // One generator feeds both files, so the same seed gives the same bytes. The notes take 2000
    // draws before the noise begins; changing the number of lines therefore changes noise.bin too.
    // The notes are repetitive text that compresses, the noise hardly does.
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
}

// 10 MB of the benchmark tree's shape.
void prepare_medium(const fs::path &root, Apps &apps) {
    constexpr double medium_scale = 0.0229;
    size_t files = 0;
    apps.medium_dir = root / "medium";
    make_fixture(apps.medium_dir, medium_scale);
    // This also sets files, which the list of mains below needs, so it must come first.
    apps.medium_bytes = tree_bytes(apps.medium_dir, files);
    apps.medium_data_file = data_file(apps.medium_dir);
    apps.medium_exe = root / "medium.exe";
    pack(apps.medium_dir, fixture_main, apps.medium_exe);
    // The tree has just been made anew, so an old variant would still link to the files of the
    // previous one; false has it rebuilt.
    apps.medium_mains = {{"library", apps.medium_exe, files},
                         program_variant(apps.medium_dir, root / "medium-program",
                                         root / "medium-program.exe", files, false)};
}

void prepare_large(const Settings &settings, const fs::path &root, Apps &apps) {
    double scale = settings.short_run ? 0.05 : 1.0;
    // Short and full runs use different names because the trees are kept: under one name a full
    // run would pick up the small tree of a short one.
    fs::path large = root / (settings.short_run ? "large-short" : "large");
    fs::path exe = root / (settings.short_run ? "large-short.exe" : "large.exe");
    fs::path variant = large;
    // += appends to the name itself, where /= would add a directory: "large-short" becomes
    // "large-short-program" and then "large-short-program.exe".
    variant += "-program";
    fs::path program_exe = variant;
    program_exe += ".exe";
    // The trees take a while to make and are kept between runs; the executables are packed
    // afresh, in a second, so that every run tries the launcher it was built with.
    bool have = fs::exists(large / fixture_main) && fs::exists(variant / test_program_name());
    if (!have) {
        say("preparing the benchmark-sized tree (scale " + std::to_string(scale) + ")");
        make_fixture(large, scale);
    }
    pack(large, fixture_main, exe);
    apps.large_exe = exe;
    apps.large_bytes = tree_bytes(large, apps.large_files);
    apps.large_data_file = data_file(large);
    std::replace(apps.large_data_file.begin(), apps.large_data_file.end(), '/', '\\');
    apps.large_mains = {{"library", exe, apps.large_files},
                        program_variant(large, variant, program_exe, apps.large_files, have)};
}

} // namespace

Apps prepare_apps(const Settings &settings, bool need_large) {
    Apps apps;
    fs::path root = settings.work / "apps";
    fs::create_directories(root);
    prepare_small(settings, root, apps);
    prepare_medium(root, apps);
    // Without the large application its fields keep their defaults; group_memory tests large_exe
    // for being empty before it uses it.
    if (need_large) {
        prepare_large(settings, root, apps);
    }
    return apps;
}

// --- runs --------------------------------------------------------------------------------------

std::string quoted(const fs::path &exe) {
    return "\"" + windows_path(exe) + "\"";
}

std::vector<std::pair<std::string, std::string>> temp_environment(const fs::path &temp) {
    // Both variables name the same folder, so it does not matter which one a program reads first,
    // and no inherited value can win.
    return {{"TEMP", windows_path(temp)}, {"TMP", windows_path(temp)}};
}

fs::path fresh(const fs::path &dir) {
    // Everything below dir is deleted, so it must be a folder of the suite's own. Returning dir
    // lets the call stand inside another, as in group_memory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

namespace {

// The threads of a host process and what each waits in.
std::string thread_states(int pid) {
    std::string states;
    std::error_code error;
    // With the error code a process that has already ended gives an empty iteration instead of an
    // exception, and the result is "gone".
    for (const auto &task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        states += (states.empty() ? "" : ", ") + task.path().filename().string() + " in " + where;
    }
    return states.empty() ? "gone" : states;
}

} // namespace

bool end_lingering(const std::vector<int> &pids, const std::string &label) {
    for (int pid : pids) {
        // The states must be read before the kill, as they vanish with the process. The result is
        // true if any process was listed, which lets the caller fail its case.
        say("  " + label + ": host process " + std::to_string(pid) +
            " lives on: " + thread_states(pid));
        kill(pid, SIGKILL);
    }
    return !pids.empty();
}

const std::string open_failure =
    std::string(message_open_failed_before) + "..." + message_open_failed_after;
const std::string write_failure = std::string(message_write_failed) + " (...)";

std::string fixed_message(const std::string &out, const std::string &err) {
    std::string o = without_cr(out);
    std::string e = without_cr(err);
    for (const char *message : {message_no_header, message_bad_data, message_no_memory}) {
        // These messages must be the whole of standard output with nothing on standard error; any
        // further text makes the result empty, which means that no known message was found.
        if (o == std::string(message) + "\n" && e.empty()) {
            return o;
        }
    }
    const std::string open_end = std::string(message_open_failed_after) + "\n";
    // The middle of this message varies, so only its start and end are compared, and the shortened
    // form is returned so that such outcomes count as one. The size test comes before the
    // subtraction, which would wrap around for a shorter text.
    if (o.empty() && e.rfind(message_open_failed_before, 0) == 0 && e.size() > open_end.size() &&
        e.compare(e.size() - open_end.size(), open_end.size(), open_end) == 0) {
        return open_failure + "\n";
    }
    if (o.empty() && e.rfind(std::string(message_write_failed) + " ([Error ", 0) == 0) {
        return write_failure + "\n";
    }
    return "";
}

// --- figures -----------------------------------------------------------------------------------

std::string text_of(const std::optional<std::uint32_t> &code) {
    // This tests whether a code is present, not its value: exit code 0 goes through hex32 and does
    // not read "none".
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
    // Divides by 1048576, so 1572864 bytes give "1.5 MiB".
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

double median(std::vector<long> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values, not their mean: 10, 20, 30, 40
    // gives 30.
    return static_cast<double>(values[values.size() / 2]);
}

std::string counts_text(const std::map<std::string, size_t> &counts) {
    std::string text;
    // The map keeps the outcomes sorted, so equal counts always give equal text, such as "a: 2; b:
    // 1".
    for (const auto &[outcome, n] : counts) {
        text += (text.empty() ? "" : "; ") + outcome + ": " + std::to_string(n);
    }
    return text;
}

} // namespace stress

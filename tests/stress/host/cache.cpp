// 6: the extract-once cache. The medium application packed with --cache: concurrent first
// starts, kills during the first unpack and damaged entries must all end with one complete
// entry equal to the packed files, and every start must run.

#include "groups.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace stress {
namespace {

// The medium application packed with --cache, its entries in the run's temp folder.
const std::string cache_folder_name = "cache";

// Why the cache folder below temp is not exactly one entry equal to the source, or empty.
std::string cache_problem(const fs::path &temp, const fs::path &source) {
    // Compares in both directions: the source files must be in the entry with equal bytes, then a
    // count shows whether the entry holds anything beyond them.
    fs::path folder = temp / cache_folder_name;
    std::vector<fs::path> entries;
    if (fs::exists(folder)) {
        for (const auto &entry : fs::directory_iterator(folder)) {
            entries.push_back(entry.path());
        }
    }
    // A second directory is as much a failure as none, since an unfinished unpack must not stay
    // behind. The names go into the message to show what was left.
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
    // The one file more is the entry's own .onefile-complete record. The loop above has already
    // found every source file, so the count is enough: 40 source files must give 41, and 42 means
    // a stray one.
    if (found != files + 1) {
        return std::to_string(found) + " files in the entry, expected " + std::to_string(files + 1);
    }
    return "";
}

// One start of the cached application that must run to its end.
std::string cached_start_problem(const fs::path &exe, const fs::path &temp, std::uint32_t code) {
    HarnessRequest request;
    // The application is asked to exit with `code`, and the same code is expected back; callers
    // pass different values so that a result can be told from another start's.
    request.command = quoted(exe) + " @exit=" + hex32(code);
    request.environment = temp_environment(temp);
    request.timeout_ms = 120000;
    HarnessResult result = run_harness(request);
    AppReport app = parse_app_report(result.out);
    // Tested before the exit code, which says nothing useful about a program that did not end by
    // itself.
    if (result.timed_out) {
        return "no end within 120 s";
    }
    if (result.exit_code != code) {
        return "exit code " + text_of(result.exit_code) + ", expected " + hex32(code);
    }
    // The right exit code is not enough: the application's report must also have arrived in full.
    if (!app.complete) {
        return "output incomplete";
    }
    return "";
}

// Concurrent first starts: every start runs, one entry, no sibling.
void concurrent_first_starts(const fs::path &root, const fs::path &exe, const Apps &apps,
                             Findings &findings, CacheFigures &figures) {
    std::vector<long> concurrent_ms;
    for (size_t round = 0; round < figures.rounds; ++round) {
        // A temp folder of its own for each round, so no round finds the entry of an earlier one
        // and all eight starts compete for the first unpack.
        fs::path temp = fresh(root / ("concurrent-" + std::to_string(round)));
        // One slot per start: the threads write to different elements and need no lock. The slots
        // are read only after parallel_for has returned.
        std::vector<std::string> problems(8);
        auto started = std::chrono::steady_clock::now();
        parallel_for(problems.size(), 8, [&](size_t i) {
            // Exit codes 1 to 8, so a start that reports another's code is noticed.
            problems[i] = cached_start_problem(exe, temp, static_cast<std::uint32_t>(i + 1));
        });
        // The time for the whole group of eight, not for a single start.
        concurrent_ms.push_back(static_cast<long>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
            1000));
        // The state of the folder is checked first, then the starts, and only the first problem is
        // kept. A round therefore counts as failed at most once, and the summary can subtract
        // failures from rounds.
        std::string problem = cache_problem(temp, apps.medium_dir);
        for (size_t i = 0; i < problems.size() && problem.empty(); ++i) {
            if (!problems[i].empty()) {
                problem = "start " + std::to_string(i) + ": " + problems[i];
            }
        }
        if (!problem.empty()) {
            ++figures.concurrent_failed;
            findings.fail("cache: concurrent first starts, round " + std::to_string(round) + ": " +
                          problem);
        }
    }
    say("  8 concurrent first starts: " +
        std::to_string(figures.rounds - figures.concurrent_failed) + " of " +
        std::to_string(figures.rounds) + " rounds correct, median " +
        format_ms(median(concurrent_ms)) + " ms for all 8");
}

// Kills during the first unpack: the next start runs and leaves one complete entry.
void kills_during_unpack(const Settings &settings, const fs::path &root, const fs::path &exe,
                         const Apps &apps, Findings &findings, CacheFigures &figures) {
    HarnessRequest quiet;
    quiet.command = quoted(exe) + " @exit=0";
    quiet.environment = temp_environment(fresh(root / "quiet"));
    // One undisturbed first start measures how long it takes, including the application's run;
    // this bounds the moments of the kills below.
    figures.first_ms = run_harness(quiet).elapsed_ms;
    // The seed makes the random sequence repeatable, but the kill times also depend on the
    // duration just measured and can differ between runs.
    std::mt19937_64 random(settings.seed + 6);
    for (size_t i = 0; i < figures.kills; ++i) {
        fs::path temp = fresh(root / ("kill-" + std::to_string(i)));
        HarnessRequest request = quiet;
        request.environment = temp_environment(temp);
        // The upper bound is at least 40 ms because a range whose maximum lies below its minimum
        // is undefined: a first start of 15 ms still gives 20 to 40.
        request.terminate_after_ms = static_cast<int>(
            std::uniform_int_distribution<long>(20, std::max(40L, figures.first_ms))(random));
        HarnessResult killed = run_harness(request);
        // A late kill can miss a start that has already ended, and then the case tests only an
        // ordinary second start. The landed kills are counted so that the summary shows how many
        // really interrupted something.
        figures.kills_landed += killed.report.find("\nterminated ") != std::string::npos ? 1 : 0;
        // Must come before the check of the folder: the kill may leave a partial unpack, and it is
        // this start that has to turn it into one complete entry.
        std::string problem = cached_start_problem(exe, temp, 5);
        if (problem.empty()) {
            problem = cache_problem(temp, apps.medium_dir);
        }
        if (!problem.empty()) {
            ++figures.kills_failed;
            findings.fail("cache: start after a kill at " +
                          std::to_string(request.terminate_after_ms) + " ms: " + problem);
        }
    }
    say("  kills during the first unpack (which takes " + std::to_string(figures.first_ms) +
        " ms): " + std::to_string(figures.kills_landed) + " landed before the end, " +
        std::to_string(figures.kills - figures.kills_failed) + " of " +
        std::to_string(figures.kills) + " next starts correct");
}

struct Damage {
    const char *what;
    // Gets the folder of one cache entry and changes files inside it.
    std::function<void(const fs::path &entry)> apply;
};

std::vector<Damage> damages(const Apps &apps) {
    // Copied to a local string so that the [=] lambdas keep their own copy and don't depend on
    // `apps` after the return.
    const std::string data_file = apps.medium_data_file;
    // The file must lie in a subfolder: the last case removes its parent folder, which would
    // otherwise be the whole entry.
    return {
        {"a file truncated", [=](const fs::path &entry) { fs::resize_file(entry / data_file, 1); }},
        {"a file removed", [=](const fs::path &entry) { fs::remove(entry / data_file); }},
        {"the main library truncated",
         [](const fs::path &entry) { fs::resize_file(entry / fixture_main, 4096); }},
        {"the record removed",
         [](const fs::path &entry) { fs::remove(entry / ".onefile-complete"); }},
        {"the record overwritten, same size",
         [](const fs::path &entry) {
             // Reversing the bytes keeps the length, so a check of the record's size alone would
             // not see the damage.
             std::string record = read_file(entry / ".onefile-complete");
             std::reverse(record.begin(), record.end());
             write_file(entry / ".onefile-complete", record);
         }},
        {"a folder removed",
         [=](const fs::path &entry) { fs::remove_all((entry / data_file).parent_path()); }},
    };
}

// Damaged entries: the next start repairs them before the application runs.
CacheDamageRow damaged_entry(const Damage &damage, size_t rounds, const fs::path &root,
                             const fs::path &exe, const Apps &apps, Findings &findings) {
    CacheDamageRow row{damage.what, rounds, 0};
    for (size_t round = 0; round < rounds; ++round) {
        fs::path temp = fresh(root / "damage");
        // The first start fills the cache, so there is an intact entry to damage. If it fails, the
        // later steps are skipped and its problem is the one reported.
        std::string problem = cached_start_problem(exe, temp, 0);
        if (problem.empty()) {
            for (const auto &entry : fs::directory_iterator(temp / cache_folder_name)) {
                damage.apply(entry.path());
            }
            // Exit code 6 instead of the 0 of the first start, so the two results can't be
            // confused.
            problem = cached_start_problem(exe, temp, 6);
        }
        if (problem.empty()) {
            // Running is not enough: the repaired entry must again equal the source, with no
            // second directory beside it.
            problem = cache_problem(temp, apps.medium_dir);
        }
        if (!problem.empty()) {
            ++row.failed;
            findings.fail(std::string("cache: ") + damage.what + ": " + problem);
        }
    }
    say(std::string("  ") + damage.what + ": " + std::to_string(rounds - row.failed) + " of " +
        std::to_string(rounds) + " repaired");
    return row;
}

} // namespace

// Packs the application once and uses that executable for all three parts. They stay independent
// because each start gets a temp folder below `root` through its environment, and the cache lies
// in there.
CacheFigures group_cache(const Settings &settings, const Apps &apps, Findings &findings) {
    fs::path root = fresh(settings.work / "cache");
    fs::path exe = root / "cached.exe";
    // {TEMP} places the cache in the temp folder of the run, under the name that cache_problem
    // looks for; both use cache_folder_name and must stay in step.
    pack(apps.medium_dir, fixture_main, exe,
         {"--cache", "--cache-dir", "{TEMP}\\" + cache_folder_name});
    CacheFigures figures;
    figures.payload_bytes = apps.medium_bytes;
    // Set before the calls below, which take their loop counts from `figures` and add their
    // failures to it.
    figures.rounds = settings.short_run ? 2 : 6;
    figures.kills = settings.short_run ? 4 : 16;
    const size_t damage_rounds = settings.short_run ? 1 : 3;
    say("== 6. cache: " + std::to_string(figures.rounds) +
        " rounds of 8 concurrent first starts, " + std::to_string(figures.kills) +
        " kills during the first unpack, damaged entries (" + mib(apps.medium_bytes) + " payload)");
    concurrent_first_starts(root, exe, apps, findings, figures);
    kills_during_unpack(settings, root, exe, apps, findings, figures);
    for (const Damage &damage : damages(apps)) {
        figures.damaged.push_back(damaged_entry(damage, damage_rounds, root, exe, apps, findings));
    }
    return figures;
}

} // namespace stress

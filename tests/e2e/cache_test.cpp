// The extract-once cache of `pack --cache`: one entry per build below the cache folder, unpacked
// once, checked at every start, repaired when damaged, shared by concurrent first starts, and
// run in one process. The test applications keep their cache in the test's temp folder.

#include "support.h"

#include <onefile/run_names.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace e2e {
namespace {

constexpr std::uint32_t status_control_c_exit = 0xC000013A;

fs::path host_cache_folder(const Scratch &scratch) {
    return scratch.temp / "Quarbel" / "Tarvolinde" / "1.0.0.0";
}

// The directories in the cache folder, by name.
std::vector<std::string> cache_directories(const Scratch &scratch) {
    std::vector<std::string> names;
    if (fs::exists(host_cache_folder(scratch))) {
        for (const auto &entry : fs::directory_iterator(host_cache_folder(scratch))) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file of the application folder, byte for byte, and the record beside them.
void expect_same_files(const fs::path &source, const fs::path &entry) {
    size_t files = 0;
    for (const auto &file : fs::recursive_directory_iterator(source)) {
        if (file.is_regular_file()) {
            fs::path copy = entry / fs::relative(file.path(), source);
            ASSERT_TRUE(fs::exists(copy)) << copy;
            EXPECT_TRUE(read_file(copy) == read_file(file.path())) << copy << " differs";
            ++files;
        }
    }
    size_t found = 0;
    for (const auto &file : fs::recursive_directory_iterator(entry)) {
        found += file.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(found, files + 1) << "the files and the record, nothing else, in " << entry;
    EXPECT_TRUE(fs::exists(entry / ".onefile-complete")) << entry;
}

std::vector<std::pair<std::u16string, std::uint64_t>> listing(const std::vector<Entry> &entries) {
    std::vector<std::pair<std::u16string, std::uint64_t>> out;
    for (const Entry &entry : entries) {
        out.emplace_back(entry.path, entry.size);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct CachedRun {
    Result result;
    AppReport app;
    std::string entry; // the directory the main library was loaded from, below the cache folder
};

CachedRun run_cached(const std::string &app, const std::u16string &arguments,
                     const Scratch &scratch) {
    CachedRun run;
    run.result = run_harness(app_request(app, arguments, scratch));
    run.app = parse_app_report(run.result.out);
    std::u16string directory = parent_of(run.app.main_library);
    std::u16string folder = utf16(windows_path(host_cache_folder(scratch)));
    if (parent_of(directory) == folder) {
        run.entry = utf8(directory.substr(folder.size() + 1));
    }
    return run;
}

TEST(Cache, FirstStartUnpacksAndLaterStartsRunTheSameFilesInOneProcess) {
    Scratch scratch = make_scratch();
    CachedRun first = run_cached("cached_app", u"@exit=-5", scratch);
    ASSERT_EQ(first.result.exit_code, 0xFFFFFFFBu) << first.result.report;
    ASSERT_FALSE(first.entry.empty()) << first.result.report;
    EXPECT_EQ(first.entry.size(), 16u) << first.entry;
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{first.entry});
    expect_same_files(app_source("cached_app"), host_cache_folder(scratch) / first.entry);

    for (int start = 0; start < 2; ++start) {
        CachedRun later = run_cached("cached_app", u"one \"two words\" @exit=0x80000001", scratch);
        ASSERT_EQ(later.result.exit_code, 0x80000001u) << later.result.report;
        EXPECT_EQ(later.entry, first.entry) << later.result.report;
        // Nothing written, nothing removed: the folder is as the first start left it.
        EXPECT_EQ(listing(later.result.temp_after), listing(later.result.temp_before));
        // One process, with the environment a child of the per-run mode sees.
        EXPECT_EQ(later.app.pid, later.result.started_pid) << later.result.report;
        EXPECT_TRUE(later.result.descendants.empty()) << later.result.report;
        const std::u16string pid = utf16(std::to_string(later.result.started_pid));
        EXPECT_EQ(later.app.environment[ONEFILE_ENV_PARENT], pid);
        EXPECT_EQ(later.app.environment[ONEFILE_ENV_TIME_US].value_or(u"").size(), 6u);
        EXPECT_EQ(later.app.environment[ONEFILE_ENV_RANDOM].value_or(u"").size(), 11u);
        EXPECT_EQ(later.app.environment[ONEFILE_ENV_DIRECTORY],
                  utf16(windows_path(packed_app("cached_app").parent_path())));
        EXPECT_EQ(later.app.environment[ONEFILE_ENV_ORIGINAL_ARGV0],
                  utf16(windows_path(packed_app("cached_app"))));
        ASSERT_EQ(later.app.argv.size(), 4u) << later.result.report;
        EXPECT_EQ(later.app.argv[2], u"two words");
    }
    expect_same_files(app_source("cached_app"), host_cache_folder(scratch) / first.entry);
}

// The first instance runs the application itself and marks no run for a child: the program
// the application starts is a cached start of its own, which finds the entry.
TEST(Cache, ProgramTheApplicationStartsRunsFromTheSameEntry) {
    Scratch scratch = make_scratch();
    CachedRun run = run_cached("cached_app", u"\"@launch=@exists=data\\a.txt @exit=7\"", scratch);
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.report;
    EXPECT_EQ(run.app.first("launch-exit"), "0x00000007") << run.result.report;
    AppReport launched = parse_app_report(decode_hex(run.app.first("launch-output").value_or("")));
    EXPECT_EQ(launched.main_library, run.app.main_library) << run.result.report;
    EXPECT_NE(launched.pid, run.app.pid);
    EXPECT_EQ(launched.environment[ONEFILE_ENV_PARENT], utf16(std::to_string(launched.pid)));
    EXPECT_TRUE(launched.first("exists").has_value()) << run.result.report;
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{run.entry});
}

TEST(Cache, TruncatedAndRemovedFilesAreRepairedBeforeTheApplicationRuns) {
    Scratch scratch = make_scratch();
    CachedRun first = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(first.result.exit_code, 0u) << first.result.report;
    const fs::path entry = host_cache_folder(scratch) / first.entry;
    write_file(entry / "data" / "a.txt", "al");
    fs::remove(entry / "data" / "sub" / "b.bin");

    CachedRun repaired =
        run_cached("cached_app", u"@exists=data\\sub\\b.bin @exists=data\\a.txt", scratch);
    ASSERT_EQ(repaired.result.exit_code, 0u) << repaired.result.report;
    EXPECT_EQ(repaired.entry, first.entry) << repaired.result.report;
    EXPECT_EQ(repaired.result.out.find("missing "), std::string::npos) << repaired.result.report;
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{first.entry});
    expect_same_files(app_source("cached_app"), entry);
}

TEST(Cache, MissingRecordIsRepairedToo) {
    Scratch scratch = make_scratch();
    CachedRun first = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(first.result.exit_code, 0u) << first.result.report;
    fs::remove(host_cache_folder(scratch) / first.entry / ".onefile-complete");
    CachedRun repaired = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(repaired.result.exit_code, 0u) << repaired.result.report;
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{first.entry});
    expect_same_files(app_source("cached_app"), host_cache_folder(scratch) / first.entry);
}

// A running instance holds the damaged entry: the next start runs from its own fresh sibling
// and leaves the entry; the start after both have ended repairs it and removes the sibling.
TEST(Cache, DamagedEntryHeldByARunningInstanceIsLeftAndRepairedLater) {
    Scratch scratch = make_scratch();
    CachedRun first = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(first.result.exit_code, 0u) << first.result.report;
    const fs::path entry = host_cache_folder(scratch) / first.entry;

    // A cached start changes nothing in the cache that could be watched: the holder shows that
    // it reached run_code by copying its folder out, and is waited for by that; it holds the
    // entry until the test lets it go, however long either start takes.
    const fs::path started = scratch.root / "holder-started";
    Request holding = app_request(
        "cached_app", u"\"@copy-to=" + utf16(windows_path(started)) + u"\" @wait-for=release,50000",
        scratch);
    Result held;
    std::thread holder([&] { held = run_harness(holding); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fs::remove(entry / "data" / "a.txt");
    CachedRun beside = run_cached("cached_app", u"@exists=data\\a.txt", scratch);
    write_file(entry / "release", "");
    holder.join();
    fs::remove(entry / "release");
    EXPECT_TRUE(parse_app_report(held.out).first("found")) << held.report;
    ASSERT_EQ(held.exit_code, 0u) << held.report;
    ASSERT_EQ(beside.result.exit_code, 0u) << beside.result.report;
    EXPECT_EQ(beside.entry.rfind(first.entry + ".onefile_", 0), 0u) << beside.result.report;
    EXPECT_EQ(beside.result.out.find("missing "), std::string::npos) << beside.result.report;
    EXPECT_FALSE(fs::exists(entry / "data" / "a.txt"));

    CachedRun repaired = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(repaired.result.exit_code, 0u) << repaired.result.report;
    EXPECT_EQ(repaired.entry, first.entry) << repaired.result.report;
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{first.entry});
    expect_same_files(app_source("cached_app"), entry);
}

// A start that runs from its own sibling, because a running program holds the damaged entry
// (here the start's own current directory), and then fails to load the main library: its
// error exit lets go of the sibling first and removes it.
TEST(Cache, StartThatFailsFromItsOwnSiblingRemovesIt) {
    Scratch scratch = make_scratch();
    Result first = run_harness(app_request("cached_not_a_library", u"", scratch));
    ASSERT_EQ(first.exit_code, 2u) << first.report;
    const std::vector<std::string> entry = cache_directories(scratch);
    ASSERT_EQ(entry.size(), 1u) << first.report;
    const fs::path entry_path = host_cache_folder(scratch) / entry[0];
    fs::remove(entry_path / ".onefile-complete");

    Request request = app_request("cached_not_a_library", u"", scratch);
    request.directory = windows_path(entry_path);
    Result failed = run_harness(request);
    ASSERT_EQ(failed.exit_code, 2u) << failed.report;
    EXPECT_NE(failed.err.find("Error, load DLL."), std::string::npos) << failed.report;
    EXPECT_EQ(cache_directories(scratch), entry) << failed.report;
}

// A cache entry that is a host link to a folder of the user's: a start that finds it damaged,
// or a start of another build whose sweep removes old builds, would rename it aside, and Wine
// would move the folder it points to, to be deleted. The link is left, and the folder with it.
struct LinkedEntry {
    const char *name;
    const char *next_app;
    bool damaged;
};

class EntryThatIsALink : public testing::TestWithParam<LinkedEntry> {};

// The entry that a first start of cached_app makes.
fs::path first_entry(const Scratch &scratch) {
    CachedRun first = run_cached("cached_app", u"", scratch);
    if (first.result.exit_code != 0u || first.entry.empty()) {
        throw std::runtime_error("the first start made no entry:\n" + first.result.report);
    }
    return host_cache_folder(scratch) / first.entry;
}

TEST_P(EntryThatIsALink, IsNeverMovedAside) {
    Scratch scratch = make_scratch();
    const fs::path entry = first_entry(scratch);
    const fs::path user = scratch.root / "user folder";
    fs::rename(entry, user);
    fs::create_directory_symlink(user, entry);
    if (GetParam().damaged) {
        fs::remove(user / "data" / "a.txt");
    }
    write_file(user / "mine" / "notes.txt", "the user's own");
    const auto before = tree_contents(user);

    CachedRun next = run_cached(GetParam().next_app, u"", scratch);
    EXPECT_EQ(next.result.exit_code, 0u) << next.result.report;
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(tree_contents(user), before);
}

INSTANTIATE_TEST_SUITE_P(Cache, EntryThatIsALink,
                         testing::Values(LinkedEntry{"Damaged", "cached_app", true},
                                         LinkedEntry{"OfAnotherBuild", "cached_app_rebuilt",
                                                     false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Cache, RebuiltApplicationWithTheSameVersionRunsItsOwnFiles) {
    Scratch scratch = make_scratch();
    CachedRun old_build = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(old_build.result.exit_code, 0u) << old_build.result.report;
    CachedRun new_build = run_cached("cached_app_rebuilt", u"", scratch);
    ASSERT_EQ(new_build.result.exit_code, 0u) << new_build.result.report;
    ASSERT_FALSE(new_build.entry.empty()) << new_build.result.report;
    EXPECT_NE(new_build.entry, old_build.entry);
    expect_same_files(app_source("cached_app_rebuilt"),
                      host_cache_folder(scratch) / new_build.entry);
    // The old build's entry went once the new one was in place, as nobody held it.
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{new_build.entry});

    // And the old build, started again, unpacks its own files again.
    CachedRun again = run_cached("cached_app", u"", scratch);
    ASSERT_EQ(again.result.exit_code, 0u) << again.result.report;
    EXPECT_EQ(again.entry, old_build.entry);
    expect_same_files(app_source("cached_app"), host_cache_folder(scratch) / again.entry);
}

// Products whose template leaves out {PRODUCT} share the company's folder, some with the same
// files: no start of one removes or takes another's entry, so that every later start of each
// runs from its own entry and unpacks nothing.
TEST(Cache, ProductsSharingAFolderKeepEachTheirEntry) {
    Scratch scratch = make_scratch();
    const std::u16string shared = utf16(windows_path(scratch.temp / "Quarbel"));
    const char *const products[] = {"cached_alpha", "cached_beta", "cached_gamma"};
    std::map<std::string, std::u16string> entries;
    for (int round = 0; round < 2; ++round) {
        for (const char *app : products) {
            Result result = run_harness(app_request(app, u"", scratch));
            ASSERT_EQ(result.exit_code, 0u) << app << "\n" << result.report;
            const std::u16string entry = parent_of(parse_app_report(result.out).main_library);
            EXPECT_EQ(parent_of(entry), shared) << app << "\n" << result.report;
            if (entries.count(app) != 0) {
                EXPECT_EQ(entry, entries[app]) << app;
                EXPECT_EQ(listing(result.temp_after), listing(result.temp_before))
                    << app << " unpacked again or removed something\n"
                    << result.report;
            }
            entries[app] = entry;
        }
    }
    EXPECT_NE(entries["cached_alpha"], entries["cached_beta"]);
    EXPECT_NE(entries["cached_alpha"], entries["cached_gamma"]);
    size_t found = 0;
    for (const auto &entry : fs::directory_iterator(scratch.temp / "Quarbel")) {
        EXPECT_EQ(entry.path().filename().string().size(), 16u) << entry.path();
        ++found;
    }
    EXPECT_EQ(found, 3u);
}

TEST(Cache, EightConcurrentFirstStartsRunFromOneEntryAndLeaveNoSibling) {
    Scratch scratch = make_scratch();
    std::vector<CachedRun> runs(8);
    std::vector<std::thread> starts;
    for (size_t i = 0; i < runs.size(); ++i) {
        starts.emplace_back([&, i] {
            runs[i] = run_cached("cached_big", u"@exit=" + utf16(std::to_string(i)), scratch);
        });
    }
    for (auto &start : starts) {
        start.join();
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].result.exit_code, i) << runs[i].result.report;
        EXPECT_EQ(runs[i].entry, runs[0].entry) << runs[i].result.report;
    }
    EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{runs[0].entry});
    expect_same_files(app_source("cached_big"), host_cache_folder(scratch) / runs[0].entry);
}

// No outside clock can aim at the unpacking of a loaded machine: the event is sent at a few
// moments until one lands while the files are written (the launcher's handler ends the start
// before run_code). Whenever it lands, no sibling may stay, and the next start must be whole.
TEST(Cache, InterruptDuringTheFirstUnpackLeavesNoSiblingAndTheNextStartIsComplete) {
    bool landed = false;
    for (unsigned after_ms : {400u, 250u, 600u, 150u, 900u, 100u}) {
        Scratch scratch = make_scratch();
        Request request = app_request("cached_big", u"", scratch);
        request.event = 0;
        request.event_after_ms = after_ms;
        Result interrupted = run_harness(request);
        ASSERT_FALSE(interrupted.timed_out) << interrupted.report;
        const bool during_unpacking = interrupted.exit_code == status_control_c_exit &&
                                      interrupted.out.find("pid ") == std::string::npos;
        std::vector<std::string> left = cache_directories(scratch);
        for (const std::string &name : left) {
            EXPECT_EQ(name.find('.'), std::string::npos) << "a sibling stayed: " << name << "\n"
                                                         << interrupted.report;
        }
        CachedRun next = run_cached("cached_big", u"", scratch);
        ASSERT_EQ(next.result.exit_code, 0u) << next.result.report;
        EXPECT_EQ(cache_directories(scratch), std::vector<std::string>{next.entry});
        expect_same_files(app_source("cached_big"), host_cache_folder(scratch) / next.entry);
        if (during_unpacking) {
            EXPECT_TRUE(left.empty()) << interrupted.report;
            landed = true;
            break;
        }
    }
    EXPECT_TRUE(landed) << "no event came while the first start unpacked";
}

TEST(Cache, UnwritableCacheFolderFallsBackToThePerRunDirectory) {
    Scratch scratch = make_scratch();
    // A file where the cache folder would be: nothing can be made there.
    write_file(scratch.temp / "Quarbel", "in the way");
    Result result = run_harness(app_request("cached_app", u"@exit=4", scratch));
    ASSERT_EQ(result.exit_code, 4u) << result.report;
    AppReport app = parse_app_report(result.out);
    EXPECT_EQ(parent_of(parent_of(app.main_library)), utf16(windows_path(scratch.temp)));
    EXPECT_NE(app.pid, result.started_pid) << "the per-run mode's child runs the application";
    ASSERT_EQ(result.temp_after.size(), 1u) << result.report;
    EXPECT_EQ(result.temp_after[0].path, u"Quarbel");
}

TEST(Cache, PerRunExecutableMakesNoCacheFolderAndNoRecord) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("test_app", u"@exists=.onefile-complete", scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    EXPECT_EQ(parent_of(parent_of(app.main_library)), utf16(windows_path(scratch.temp)));
    EXPECT_NE(app.pid, result.started_pid);
    EXPECT_TRUE(app.first("missing").has_value()) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

} // namespace
} // namespace e2e

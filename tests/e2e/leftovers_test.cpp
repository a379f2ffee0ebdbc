// Nothing outlives a run that is not meant to: error exits take their unpack directory with
// them, a parent ended hard takes its child, a later start sweeps what killed runs left, and a
// temp folder the system cannot give is reported.

#include "support.h"
#include "terminal.h"

#include <onefile/run_names.h>

#include "common/messages.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

namespace e2e {
namespace {

bool is_abort(const std::optional<std::string> &exit_code) {
    return exit_code == "0xC0000409" || exit_code == "0x00000003";
}

// A temp folder longer than the system hands out fails the expansion of the unpack template.
// The application starts the executable again as a parent of its own (the variable that
// names the parent removed) with such a folder, as the harness cannot list one.
TEST(TempFolder, LongerThanTheSystemGivesIsReported) {
    Scratch scratch = make_scratch();
    const std::u16string too_long = u"C:\\" + std::u16string(5000, u'x');
    Result result =
        run_harness(app_request("test_app",
                                u"@unsetenv=" ONEFILE_ENV_PARENT " @setenv=TMP=" + too_long +
                                    u" @setenv=TEMP=" + too_long + u" @launch=@exit=0",
                                scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport report = parse_app_report(result.out);
    EXPECT_TRUE(is_abort(report.first("launch-exit"))) << result.out;
    EXPECT_TRUE(is_one_line(decode_hex(report.first("launch-output").value_or("")),
                            std::string(message_expand_failed_before) + ONEFILE_UNPACK_TEMPLATE +
                                message_expand_failed_after))
        << result.out;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A TEMP in the long-path or device form names a folder the clean-up deletes from once it is
// written plainly: every run's directory goes, as with the plain form.
TEST(TempFolder, PrefixedFormsAreCleanedUpAsThePlainForm) {
    for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
        Scratch scratch = make_scratch();
        const std::u16string temp = utf16(prefix + windows_path(scratch.temp));
        Request request = app_request("test_app", u"@count @exit=3", scratch);
        request.environment = {{"TEMP", temp}, {"TMP", temp}};
        Result result = run_harness(request);
        EXPECT_EQ(result.exit_code, 3u) << prefix << result.report;
        EXPECT_TRUE(parse_app_report(result.out).first("files")) << result.out;
        EXPECT_TRUE(fs::is_empty(scratch.temp)) << prefix << result.report;
    }
}

// The temp folder on a volume of the given size, too small for the application: the
// unpacking runs out of room part-way. Mounting needs root; elsewhere the case is skipped.
void expect_full_volume_left_as_empty_as_it_was(const std::string &app, const std::string &size) {
    Scratch scratch = make_scratch();
    if (geteuid() != 0 || mount("tmpfs", scratch.temp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                ("size=" + size).c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small volume at " << scratch.temp;
    }
    struct Unmount {
        std::string path;
        ~Unmount() {
            umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{scratch.temp.string()};
    Result result = run_harness(app_request(app, u"@exit=0", scratch));
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    EXPECT_TRUE(
        is_one_line(result.err, "Error, couldn't unpack file to target path. ([Error 112] " +
                                    system_message(112) + ")"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

TEST(ErrorExit, FullTempVolumeIsLeftAsEmptyAsItWas) {
    expect_full_volume_left_as_empty_as_it_was("test_app", "256k");
}

// The volume fills while the writers are busy with many files: one writer's failure is the
// message, and every other writer's open file goes with the tree.
TEST(ErrorExit, VolumeThatFillsWhileWritersAreBusyIsLeftAsEmptyAsItWas) {
    expect_full_volume_left_as_empty_as_it_was("many_files", "4m");
}

// Every argument `\"` is one double quote, which the child's line needs four units for: the
// parent's line fits, the child's does not.
TEST(ErrorExit, ChildLineLongerThanTheSystemTakesIsALaunchFailure) {
    Scratch scratch = make_scratch();
    std::u16string arguments;
    for (int i = 0; i < 8000; ++i) {
        arguments += u"\\\" ";
    }
    Result result = run_harness(app_request("test_app", arguments, scratch));
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    EXPECT_TRUE(is_one_line(result.err, "Error, couldn't launch child ([Error 206] " +
                                            system_message(206) + ")"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// Whether the path appears within the time given.
bool appears_within(const fs::path &path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The top-level entries of a temp listing.
std::set<std::string> top_level(const std::vector<Entry> &listing) {
    std::set<std::string> names;
    for (const auto &entry : listing) {
        if (entry.path.find(u'\\') == std::u16string::npos) {
            names.insert(utf8(entry.path));
        }
    }
    return names;
}

// Long enough for the start's sweep to finish beside it.
const std::u16string sweep_time = u"@sleep=2000";

// No process has this ID: IDs are multiples of four.
const std::string dead_pid = "4294967294";

// Starts of the application, each sweeping beside it, until one leaves the temp folder empty;
// the last one's result. A directory whose run has ended stays while its name's process ID
// names a live process again: Wine gives IDs out again, and the tests sharing the prefix start
// processes all the time. Such a process is another test's, and most of those live a few
// seconds, so a few starts outlast it.
Result start_until_swept(const std::string &app, const Scratch &scratch,
                         const std::u16string &commands = sweep_time) {
    constexpr int starts_allowed = 5;
    Result result;
    for (int start = 1; start <= starts_allowed; ++start) {
        result = run_harness(app_request(app, commands, scratch));
        if (result.exit_code != 0u || result.temp_after.empty()) {
            break;
        }
        std::cerr << "start " << start << " left the temp folder to another start\n";
    }
    return result;
}

// What runs ended from outside leave: directories of the exact name form whose process is
// gone. Everything else in the temp folder stays, names that almost match and links with the
// exact name included.
TEST(Sweep, DeletesWhatDeadRunsLeftAndNothingElse) {
    Scratch scratch = make_scratch();
    const std::vector<std::string> abandoned = {
        "onefile_" + dead_pid + "_000000_AAAAAAAAAAA",
        "onefile_" + dead_pid + "_123456_a-_b-_c-_d-",
        // Set aside by a deletion that did not finish.
        "onefile_" + dead_pid + "_000000_AAAAAAAAAAA.old",
    };
    for (const auto &name : abandoned) {
        fs::create_directories(scratch.temp / name / "sub" / "deeper");
        write_file(scratch.temp / name / "main.dll", "left behind");
        write_file(scratch.temp / name / "sub" / "deeper" / "data.bin", "left behind");
    }
    const std::string tail = "_000000_AAAAAAAAAAA";
    const std::vector<std::string> kept_directories = {
        "onefile_" + dead_pid + "_000000_AAAAAAAAAA",
        "onefile_" + dead_pid + "_00000_AAAAAAAAAAA",
        "onefile_" + dead_pid + tail + "A",
        "onefile_" + dead_pid + tail + ".old.old",
        "onefile_" + dead_pid + "_000000_AAAAAAAAAA!",
        "onefile__000000_AAAAAAAAAAA",
        "onefile_x" + tail,
        // Not beside the abandoned one of the same letters: Wine's names ignore case.
        "ONEFILE_" + dead_pid + "_000000_BBBBBBBBBBB",
        "xonefile_" + dead_pid + tail,
        "unrelated",
    };
    for (const auto &name : kept_directories) {
        fs::create_directories(scratch.temp / name);
        write_file(scratch.temp / name / "file.txt", "keep");
    }
    const std::string kept_file = "onefile_4294967290" + tail;
    write_file(scratch.temp / kept_file, "a file, not a directory");
    const fs::path target = scratch.root / "target";
    fs::create_directories(target);
    write_file(target / "file.txt", "keep");
    const std::string link = "onefile_4294967286" + tail;
    fs::create_directory_symlink(target, scratch.temp / link);
    // Wine shows a link to a file as the file: it stays, and so do the folders that hold it.
    const std::string with_file_link = "onefile_" + dead_pid + "_654321_AAAAAAAAAAA";
    fs::create_directories(scratch.temp / with_file_link / "sub");
    write_file(scratch.temp / with_file_link / "own.txt", "left behind");
    fs::create_symlink(target / "file.txt", scratch.temp / with_file_link / "sub" / "link.txt");

    Result result = run_harness(app_request("test_app", sweep_time, scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    std::set<std::string> expected(kept_directories.begin(), kept_directories.end());
    expected.insert(kept_file);
    expected.insert(link);
    expected.insert(with_file_link + ".old");
    EXPECT_EQ(top_level(result.temp_after), expected) << result.report;
    EXPECT_EQ(read_file(target / "file.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(scratch.temp / (with_file_link + ".old") / "sub" / "link.txt"));
    EXPECT_FALSE(fs::exists(scratch.temp / (with_file_link + ".old") / "own.txt"));
}

// An application that returns at once (--version, --help) leaves the sweep no time beside it:
// the launcher gives the sweep its time after the run's own deletion.
TEST(Sweep, RunOfAnApplicationThatReturnsAtOnceSweepsToo) {
    Scratch scratch = make_scratch();
    const fs::path abandoned = scratch.temp / ("onefile_" + dead_pid + "_000000_AAAAAAAAAAA");
    fs::create_directories(abandoned / "sub");
    for (int i = 0; i < 20; ++i) {
        write_file(abandoned / "sub" / ("file" + std::to_string(i) + ".bin"), "left behind");
    }
    Result result = start_until_swept("test_app", scratch, u"@exit=0");
    EXPECT_EQ(result.exit_code, 0u) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A run still going keeps its directory while another start sweeps: the application starts
// the executable again as a parent of its own, whose sweep meets the first run's directory.
TEST(Sweep, LeavesTheDirectoryOfARunStillGoing) {
    Scratch scratch = make_scratch();
    Result result =
        run_harness(app_request("test_app",
                                u"@unsetenv=" ONEFILE_ENV_PARENT " \"@launch=" + sweep_time +
                                    u" @exit=7\" @exists=data\\a.txt",
                                scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport report = parse_app_report(result.out);
    EXPECT_EQ(report.first("launch-exit"), "0x00000007") << result.out;
    EXPECT_EQ(report.first("exists"), "data\\a.txt") << result.out;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A program of an ended run keeps its directory while it runs; the first start after its end
// deletes the directory. The holder ends once the test creates the file it waits for.
TEST(Sweep, DeletesAHeldDirectoryOnceItsProgramHasEnded) {
    Scratch scratch = make_scratch();
    // Only a bound, should the test stop before it lets the holder go.
    constexpr int hold_limit_ms = 120000;
    Result first = run_harness(app_request(
        "test_app", u"@hold=" + utf16(std::to_string(hold_limit_ms)) + u",data\\a.txt", scratch));
    ASSERT_EQ(first.exit_code, 0u) << first.report;
    ASSERT_TRUE(parse_app_report(first.out).first("holding")) << first.out;
    const auto held = unpack_directories(first.temp_after);
    ASSERT_EQ(held.size(), 1u) << first.report;

    Result meanwhile = run_harness(app_request("test_app", sweep_time, scratch));
    EXPECT_EQ(unpack_directories(meanwhile.temp_after), held) << meanwhile.report;

    // The holder's command line names the file it holds, and with it the directory.
    const Sandbox harness_prefix{test_support::wine_prefix(), test_support::sandbox()};
    ASSERT_TRUE(process_left(harness_prefix, utf8(held[0]), 0)) << "no holder seen";
    write_file(scratch.temp / utf8(held[0]) / "release-hold", "");
    ASSERT_FALSE(process_left(harness_prefix, utf8(held[0]), 30000)) << "the holder did not end";
    Result after = start_until_swept("test_app", scratch);
    EXPECT_EQ(after.exit_code, 0u) << after.report;
    EXPECT_TRUE(after.temp_after.empty()) << after.report;
}

// The application sleeps, then would copy its directory: a task manager ends the parent
// during the sleep, and the application must end with it.
TEST(HardKill, TerminatedParentTakesTheApplicationWithIt) {
    Scratch scratch = make_scratch();
    const fs::path after = scratch.root / "after";
    Request request = app_request(
        "test_app", u"@say=sleeping @sleep=3000 @copy-to=" + utf16(windows_path(after)), scratch);
    request.event = 0;
    request.event_marker = "sleeping";
    request.terminate_at_event = true;
    Result result = run_harness(request);
    ASSERT_NE(result.report.find("\nterminated "), std::string::npos) << result.report;
    EXPECT_EQ(result.exit_code, 1u) << result.report;
    EXPECT_FALSE(appears_within(after, std::chrono::milliseconds(6000))) << result.report;
    // Nobody deleted it: the parent was ended before its clean-up.
    EXPECT_EQ(unpack_directories(result.temp_after).size(), 1u) << result.report;

    // The next start, of another application packed by the same tool, sweeps it.
    Result next = start_until_swept("long_paths", scratch);
    EXPECT_EQ(next.exit_code, 0u) << next.report;
    EXPECT_TRUE(next.temp_after.empty()) << next.report;
}

// A program the application starts and leaves running lives on after a normal end.
TEST(HardKill, ProgramTheApplicationStartedOutlivesANormalRun) {
    Scratch scratch = make_scratch();
    const fs::path after = scratch.root / "after";
    Result result = run_harness(app_request(
        "test_app", u"\"@spawn=@sleep=3000 @copy-to=" + utf16(windows_path(after)) + u"\"",
        scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    ASSERT_TRUE(parse_app_report(result.out).first("spawned")) << result.out;
    EXPECT_TRUE(appears_within(after, std::chrono::milliseconds(20000))) << result.report;
}

// After a console close, a logoff or a shutdown the system ends the launcher within seconds,
// here while it still gives the application its time: what the application started was let go
// at the event and runs on, and the directory left behind is the next start's sweep's.
class SystemEndsTheParent : public testing::TestWithParam<int> {};

TEST_P(SystemEndsTheParent, ProgramTheApplicationStartedRunsOnAndTheSweepTakesTheRest) {
    Scratch scratch = make_scratch();
    const fs::path after = scratch.root / "after";
    Request request = app_request("test_app",
                                  u"\"@spawn=@sleep=3000 @copy-to=" + utf16(windows_path(after)) +
                                      u"\" @say=ready @sleep=4000",
                                  scratch);
    request.event = GetParam();
    request.event_marker = "say ready";
    // The launcher alone: the application goes on as one that ignores the event.
    request.event_to_all = false;
    request.terminate_after_event_ms = 1000;
    Result result = run_harness(request);
    ASSERT_NE(result.report.find("\nterminated "), std::string::npos) << result.report;
    EXPECT_EQ(result.exit_code, 1u) << result.report;
    EXPECT_TRUE(appears_within(after, std::chrono::milliseconds(20000))) << result.report;
    // The run's, and another when the program started after the parent had ended, as a run of
    // its own.
    EXPECT_FALSE(unpack_directories(result.temp_after).empty()) << result.report;

    Result next = start_until_swept("test_app", scratch);
    EXPECT_EQ(next.exit_code, 0u) << next.report;
    EXPECT_TRUE(next.temp_after.empty()) << next.report;
}

INSTANTIATE_TEST_SUITE_P(HardKill, SystemEndsTheParent, testing::Values(2, 5, 6),
                         [](const auto &info) { return "Event" + std::to_string(info.param); });

} // namespace
} // namespace e2e

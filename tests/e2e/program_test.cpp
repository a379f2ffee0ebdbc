// An ordinary program as the main: the launcher starts it from the unpack directory in the
// child's place and supervises it as it supervises the child, with the same exit codes, events,
// clean-up and relaunch.

#include "support.h"

#include <onefile/run_names.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

constexpr std::uint32_t status_control_c_exit = 0xC000013A;

bool starts_with(const std::u16string &text, const std::u16string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The last component of a Windows path.
std::u16string last_component(const std::u16string &path) {
    return path.substr(path.rfind(u'\\') + 1);
}

struct ExitCase {
    const char *name;
    const char16_t *given;
    std::uint32_t expected;
};

class ProgramExitCode : public testing::TestWithParam<ExitCase> {};

// All 32 bits of the program's code come back, and the directory goes.
TEST_P(ProgramExitCode, ComesBackWhole) {
    Scratch scratch = make_scratch();
    Result result =
        run_harness(app_request("program", u"@exit=" + std::u16string(GetParam().given), scratch));
    EXPECT_EQ(result.exit_code, GetParam().expected) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(ProgramMain, ProgramExitCode,
                         testing::Values(ExitCase{"Zero", u"0", 0}, ExitCase{"Seven", u"7", 7},
                                         ExitCase{"Negative", u"-5", 0xFFFFFFFB},
                                         ExitCase{"AccessViolation", u"0xC0000005", 0xC0000005},
                                         ExitCase{"AllBits", u"0xFFFFFFFF", 0xFFFFFFFF},
                                         ExitCase{"HighBit", u"0x80000000", 0x80000000}),
                         [](const auto &info) { return std::string(info.param.name); });

// A program main packed with no option for its texts or its icon: Windows reads the program's
// company, product and file version in the executable's version block, and its icon.
TEST(ProgramMain, ExecutableTakesTheProgramsVersionAndIcon) {
    Scratch scratch = make_scratch();
    const fs::path app = scratch.root / "app";
    fs::create_directories(app);
    for (const char *file : {"test_program_resources.exe", "dependency.dll"}) {
        fs::copy_file(harness_file(file), app / file);
    }
    const fs::path exe = scratch.root / "branded.exe";
    RunOptions options;
    options.capture_err = true;
    Ran packed = run_program({ONEFILE_E2E_PACKER, "pack", "--quiet", "--main",
                              "test_program_resources.exe", "--output", exe.string(), app.string()},
                             options);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::map<std::string, std::string> info = version_info(exe, scratch);
    EXPECT_NE(info["manifest"], "none");
    info.erase("manifest");
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        // The program's file version is both versions of the executable.
                        {"version-fixed", "0x0003000E 0x009F0A5D 0x0003000E 0x009F0A5D"},
                        {"version-CompanyName", "Vesterhav Ørsted"},
                        {"version-FileDescription", "Lindwurm"},
                        {"version-FileVersion", "3.14.159.2653"},
                        {"version-ProductName", "Lindwurm"},
                        {"version-ProductVersion", "3.14.159.2653"},
                        // The program's first group: two images, the first 16 by 16 pixels of
                        // 32 bits.
                        {"icon-group", std::to_string(6 + 2 * 14)},
                        {"icon", std::to_string(40 + 16 * 16 * 4 + 16 * 4)},
                    }));
}

// The program runs from the run's own directory, with its library and its data beside it.
TEST(ProgramMain, RunsFromTheUnpackDirectoryWithItsLibraryAndData) {
    Scratch scratch = make_scratch();
    Result result = run_harness(
        app_request("program", u"@exists=data\\a.txt @exists=data\\sub\\b.bin @exit=4", scratch));
    EXPECT_EQ(result.exit_code, 4u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.report;
    EXPECT_EQ(app.first("dependency"), "42") << result.out;
    EXPECT_EQ(last_component(app.module), u"test_program_console.exe");
    EXPECT_TRUE(starts_with(last_component(parent_of(app.module)), u"" ONEFILE_RUN_NAME_PREFIX))
        << result.out;
    EXPECT_EQ(app.main_library, app.module);
    EXPECT_TRUE(app.environment[ONEFILE_ENV_PARENT].has_value()) << result.out;
    std::vector<std::string> seen;
    for (const auto &[label, rest] : app.lines) {
        if (label == "exists" || label == "missing") {
            seen.push_back(label + " " + utf8(decode_token(rest)));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"exists data\\a.txt", "exists data\\sub\\b.bin"}));
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// Ctrl-C, Ctrl-Break, close, logoff and shutdown: the program ends by itself with a code of its
// own, and the launcher deletes the directory and ends with that code.
class ProgramEvent : public testing::TestWithParam<int> {};

TEST_P(ProgramEvent, RemovesTheDirectoryAndEndsWithTheProgramsCode) {
    Scratch scratch = make_scratch();
    Result result = run_harness(event_request("program", GetParam(), u"@exit-on-event=9", scratch));
    ASSERT_FALSE(result.timed_out) << result.report;
    ASSERT_GE(result.event_ms, 0) << result.report;
    EXPECT_EQ(result.exit_code, 9u) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(ProgramMain, ProgramEvent, testing::Values(0, 1, 2, 5, 6),
                         [](const auto &info) { return "Event" + std::to_string(info.param); });

// A program that ignores Ctrl-C is ended after its 5 seconds, and the run never looks like a
// success.
TEST(ProgramMain, ProgramIgnoringCtrlCIsEndedAfterItsTime) {
    Scratch scratch = make_scratch();
    Result result = run_harness(event_request("program", 0, u"@ignore-events", scratch));
    ASSERT_FALSE(result.timed_out) << result.report;
    EXPECT_EQ(result.exit_code, status_control_c_exit) << result.report;
    EXPECT_GE(result.elapsed_ms - result.event_ms, 4500) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A program the program starts with inherited handles holds the directory: it is left whole,
// and the survivor still finds every file once the launcher has ended.
TEST(ProgramMain, ChildThatOutlivesTheProgramKeepsTheDirectory) {
    Scratch scratch = make_scratch();
    const fs::path after = scratch.root / "after";
    Result result = run_harness(app_request("program",
                                            u"\"@spawn-inheriting=@wait-parent=60000 @copy-to=" +
                                                utf16(windows_path(after)) + u"\" @exit=8",
                                            scratch));
    EXPECT_EQ(result.exit_code, 8u) << result.report;
    ASSERT_TRUE(parse_app_report(result.out).first("spawned")) << result.out;
    EXPECT_EQ(unpack_directories(result.temp_after).size(), 1u) << result.report;
    // The program, its library and its two data files.
    size_t files = 0;
    for (int i = 0; i < 300 && files < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        files = fs::exists(after) ? tree_contents(after).size() : 0;
    }
    EXPECT_EQ(files, 4u);
}

// The program starts the executable again: no second unpack, the program runs again from the
// same directory, and its code comes back through the second instance.
TEST(ProgramMain, RelaunchRunsTheProgramAgainFromTheSameDirectory) {
    Scratch scratch = make_scratch();
    Result result = run_harness(
        app_request("program", u"\"@launch=@count @exists=data\\a.txt @exit=7\" @exit=3", scratch));
    EXPECT_EQ(result.exit_code, 3u) << result.report;
    AppReport first = parse_app_report(result.out);
    ASSERT_TRUE(first.complete) << result.report;
    EXPECT_EQ(first.first("launch-exit"), "0x00000007") << result.out;
    AppReport again = parse_app_report(decode_hex(first.first("launch-output").value_or("")));
    ASSERT_TRUE(again.complete) << result.out;
    EXPECT_EQ(again.module, first.module);
    EXPECT_NE(again.pid, first.pid);
    // The program, its library and its two data files: nothing was unpacked a second time.
    EXPECT_EQ(again.first("files"), "4") << result.out;
    EXPECT_EQ(again.first("exists"), std::string("data\\a.txt")) << result.out;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A windowed program gives the executable its kind; it runs and reports as the console one.
TEST(ProgramMain, WindowedProgramRunsAsTheMain) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("program_windowed", u"@exit=5", scratch));
    EXPECT_EQ(result.exit_code, 5u) << result.report;
    AppReport app = parse_app_report(result.out);
    EXPECT_EQ(last_component(app.module), u"test_program_windowed.exe");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// Cached: the first start unpacks, a later one checks the entry and starts the same program
// from it, and each waits for the program and hands on all 32 bits of its code.
TEST(ProgramMain, CachedStartsRunTheSameProgramFromTheEntry) {
    Scratch scratch = make_scratch();
    Result first = run_harness(app_request("cached_program", u"@exit=-5", scratch));
    ASSERT_EQ(first.exit_code, 0xFFFFFFFBu) << first.report;
    AppReport first_app = parse_app_report(first.out);
    EXPECT_FALSE(
        starts_with(last_component(parent_of(first_app.module)), u"" ONEFILE_RUN_NAME_PREFIX))
        << first.out;
    Result later = run_harness(
        app_request("cached_program", u"@exists=data\\a.txt @exit=0x80000001", scratch));
    ASSERT_EQ(later.exit_code, 0x80000001u) << later.report;
    AppReport later_app = parse_app_report(later.out);
    EXPECT_EQ(later_app.module, first_app.module);
    EXPECT_EQ(later_app.first("exists"), std::string("data\\a.txt")) << later.out;
    EXPECT_EQ(later_app.first("dependency"), "42") << later.out;
    EXPECT_EQ(later.temp_after.size(), later.temp_before.size()) << later.report;
}

// The waiting launcher survives Ctrl-C and Ctrl-Break: the program decides, here to go on, and
// its code comes back. A close hands on the code of a program that ends on it.
struct CachedEvent {
    const char *name;
    int event;
    const char16_t *commands;
    std::uint32_t expected;
};

class CachedProgramEvent : public testing::TestWithParam<CachedEvent> {};

TEST_P(CachedProgramEvent, LeavesTheProgramToDecide) {
    Scratch scratch = make_scratch();
    // The entry first, so that the event meets the waiting launcher.
    ASSERT_EQ(run_harness(app_request("cached_program", u"", scratch)).exit_code, 0u);
    Result result = run_harness(event_request("cached_program", GetParam().event,
                                              GetParam().commands, scratch, u"@sleep=3000"));
    ASSERT_FALSE(result.timed_out) << result.report;
    ASSERT_GE(result.event_ms, 0) << result.report;
    EXPECT_EQ(result.exit_code, GetParam().expected) << result.report;
}

INSTANTIATE_TEST_SUITE_P(
    ProgramMain, CachedProgramEvent,
    testing::Values(CachedEvent{"CtrlCIgnored", 0, u"@ignore-events @exit=6", 6},
                    CachedEvent{"CtrlBreakIgnored", 1, u"@ignore-events @exit=6", 6},
                    CachedEvent{"CtrlCEndsTheProgram", 0, u"@exit-on-event=9", 9},
                    CachedEvent{"CloseEndsTheProgram", 2, u"@exit-on-event=9", 9}),
    [](const auto &info) { return std::string(info.param.name); });

// A hard end of the waiting launcher takes the program along: the job.
TEST(ProgramMain, HardKillOfACachedLauncherEndsTheProgram) {
    Scratch scratch = make_scratch();
    ASSERT_EQ(run_harness(app_request("cached_program", u"", scratch)).exit_code, 0u);
    const fs::path after = scratch.root / "after";
    Request request = event_request("cached_program", 0, u"", scratch,
                                    u"@sleep=3000 @copy-to=" + utf16(windows_path(after)));
    request.terminate_at_event = true;
    Result result = run_harness(request);
    ASSERT_NE(result.report.find("\nterminated "), std::string::npos) << result.report;
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_FALSE(fs::exists(after)) << result.report;
}

} // namespace
} // namespace e2e

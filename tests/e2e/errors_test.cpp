// What the launcher hands back: the child's exit code with all its bits, and the fixed
// messages when the main library cannot be started.

#include "support.h"

#include <onefile/run_names.h>

#include "common/messages.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

struct ExitCase {
    const char *name;
    const char16_t *command;
    std::uint32_t expected;
};

const ExitCase exit_cases[] = {
    {"Zero", u"@exit=0", 0},
    {"One", u"@exit=1", 1},
    {"Two", u"@exit=2", 2},
    {"MinusFive", u"@exit=-5", 0xFFFFFFFB},
    {"AccessViolationStatus", u"@exit=0xC0000005", 0xC0000005},
    {"HighBitOnly", u"@exit=0x80000000", 0x80000000},
    {"AllBits", u"@exit=0xFFFFFFFF", 0xFFFFFFFF},
};

class ExitCode : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCode, ComesBackUnchanged) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("test_app", GetParam().command, scratch));
    EXPECT_EQ(result.exit_code, GetParam().expected) << result.report;
    EXPECT_EQ(parse_app_report(result.out).first("return"), hex32(GetParam().expected));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Run, ExitCode, testing::ValuesIn(exit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Absent handles are passed on as they are; the run itself does not depend on them.
TEST(Run, WorksWithoutStandardHandles) {
    Scratch scratch = make_scratch();
    Request request = app_request("test_app", u"@exit=7", scratch);
    request.no_std_handles = true;
    Result result = run_harness(request);
    EXPECT_EQ(result.exit_code, 7u) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

TEST(Run, MainLibraryWithoutRunCodeIsReported) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("no_run_code", u"", scratch));
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    EXPECT_TRUE(is_one_line(result.out, message_no_entry_point)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// A library the loader refuses, and one whose dependency lies only where the launcher must not
// let the loader look: beside the executable, in the current directory and on PATH.
struct LoadFailure {
    const char *name;
    const char *app;
    unsigned error;
};

const LoadFailure load_failures[] = {
    {"NotALibrary", "not_a_library", 193},
    {"DependencyOutsideTheUnpackDirectory", "dependency_missing", 126},
};

class LoadFailureOfTheMainLibrary : public testing::TestWithParam<LoadFailure> {};

TEST_P(LoadFailureOfTheMainLibrary, IsReportedWithTheSystemError) {
    Scratch scratch = make_scratch();
    fs::path folder = scratch.root / "app";
    fs::create_directories(folder);
    fs::path executable = folder / "app.exe";
    fs::copy_file(packed_app(GetParam().app), executable);
    fs::copy_file(harness_file("dependency.dll"), folder / "dependency.dll");
    Request request;
    request.application = windows_path(executable);
    request.command = u"\"" + utf16(request.application) + u"\"";
    request.temp = scratch.temp;
    request.directory = windows_path(folder);
    request.environment.emplace_back("PATH", utf16(windows_path(folder)));
    Result result = run_harness(request);
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    EXPECT_TRUE(is_one_line(result.err, std::string(message_load_failed) + " ([Error " +
                                            std::to_string(GetParam().error) + "] " +
                                            system_message(GetParam().error) + ")"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Run, LoadFailureOfTheMainLibrary, testing::ValuesIn(load_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// The dependency beside the main library, and in the unpack directory's root above a main
// library in a subfolder.
class PackedDependency : public testing::TestWithParam<const char *> {};

TEST_P(PackedDependency, IsFound) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request(GetParam(), u"", scratch));
    EXPECT_EQ(result.exit_code, 42u) << result.report;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Run, PackedDependency,
                         testing::Values("dependency_packed", "dependency_in_root"),
                         [](const auto &info) { return std::string(info.param); });

// The parent starts the child from its own file: once that file has moved away, the child
// cannot be created, and what was unpacked goes with the error exit.
TEST(Run, ChildThatCannotBeCreatedIsReported) {
    Scratch scratch = make_scratch();
    fs::path executable = scratch.root / "app.exe";
    fs::copy_file(packed_app("test_app"), executable);
    Request request;
    request.application = windows_path(executable);
    request.command = u"\"" + utf16(request.application) + u"\" @exit=0";
    request.temp = scratch.temp;
    request.move_program_to = windows_path(scratch.root / "moved.exe");
    Result result = run_harness(request);
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    EXPECT_TRUE(is_one_line(result.err, std::string(message_launch_failed) + " ([Error 2] " +
                                            system_message(2) + ")"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// The open failure names the path with every character it has, in UTF-8 through a pipe: here a
// temp folder that is a file, below a folder named beyond Latin-1 and beyond the BMP.
TEST(Run, OpenFailureNamesThePathWhole) {
    Scratch scratch = make_scratch();
    const fs::path folder = scratch.root / "t\u00ebmp\u65e5\u672c\U0001F600";
    fs::create_directories(folder);
    write_file(folder / "file", "");
    Request request = app_request("test_app", u"@exit=0", scratch);
    request.temp = folder / "file";
    Result result = run_harness(request);
    EXPECT_EQ(result.exit_code, 2u) << result.report;
    const std::string start = message_open_failed_before + windows_path(request.temp) + "\\";
    const std::string end = std::string("\\run_code_test.dll") + message_open_failed_after + "\r\n";
    ASSERT_GT(result.err.size(), start.size() + end.size()) << result.err;
    EXPECT_EQ(result.err.substr(0, start.size()), start);
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end);
    // Between them, the unpack directory's name.
    const std::string name =
        result.err.substr(start.size(), result.err.size() - start.size() - end.size());
    EXPECT_EQ(name.rfind(ONEFILE_RUN_NAME_PREFIX, 0), 0u) << name;
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace e2e

// Clean-up: the unpack directory goes after every run, also after a console event; a child
// that ignores the event is ended, and then the run never looks like a success; a directory
// that cannot be removed is left silently.

#include "support.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

constexpr std::uint32_t status_control_c_exit = 0xC000013A;

// The child ends on the event by itself, within its time, with a code of its own: the launcher
// deletes the directory and ends with that code.
class EventDuringTheRun : public testing::TestWithParam<int> {};

TEST_P(EventDuringTheRun, RemovesTheDirectoryAndEndsWithTheChildsCode) {
    Scratch scratch = make_scratch();
    Result result =
        run_harness(event_request("test_app", GetParam(), u"@exit-on-event=9", scratch));
    ASSERT_FALSE(result.timed_out) << result.report;
    ASSERT_GE(result.event_ms, 0) << result.report;
    EXPECT_NE(result.out.find("exit-on-event " + std::to_string(GetParam())), std::string::npos)
        << result.out;
    EXPECT_EQ(result.exit_code, 9u) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Cleanup, EventDuringTheRun, testing::Values(0, 1, 2, 5, 6),
                         [](const auto &info) { return "Event" + std::to_string(info.param); });

// The application's time: 5 seconds after Ctrl-C and Ctrl-Break; 2 after a console close, a
// logoff or a shutdown, which the system follows within about 5 seconds by ending the process,
// so that the deletion fits in what remains.
struct Grace {
    int event;
    long least_ms;
    long most_ms;
};

class ChildIgnoringTheEvent : public testing::TestWithParam<Grace> {};

TEST_P(ChildIgnoringTheEvent, IsTerminatedAfterItsTime) {
    Scratch scratch = make_scratch();
    Result result =
        run_harness(event_request("test_app", GetParam().event, u"@ignore-events", scratch));
    ASSERT_FALSE(result.timed_out) << result.report;
    ASSERT_GE(result.event_ms, 0) << result.report;
    EXPECT_EQ(result.exit_code, status_control_c_exit) << result.report;
    EXPECT_NE(result.out.find("ignored-event " + std::to_string(GetParam().event)),
              std::string::npos)
        << result.out;
    ASSERT_EQ(result.descendants.size(), 1u) << result.report;
    EXPECT_EQ(result.descendants.begin()->second, "0x00000000") << result.report;
    long waited = result.elapsed_ms - result.event_ms;
    EXPECT_GE(waited, GetParam().least_ms) << result.report;
    EXPECT_LE(waited, GetParam().most_ms) << result.report;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Cleanup, ChildIgnoringTheEvent,
                         testing::Values(Grace{0, 4500, 20000}, Grace{2, 1500, 4500},
                                         Grace{5, 1500, 4500}, Grace{6, 1500, 4500}),
                         [](const auto &info) {
                             return "Event" + std::to_string(info.param.event);
                         });

// An event while the writers are busy with many files: the unpacking stops, every writer
// closes its file, and the whole tree goes. No outside clock can aim at the unpacking of a
// loaded machine: the event is sent at a few moments until one lands before the child exists.
class EventWhileUnpacking : public testing::TestWithParam<int> {};

TEST_P(EventWhileUnpacking, LeavesNothing) {
    bool landed = false;
    for (unsigned after_ms : {200u, 120u, 350u, 60u, 600u, 30u}) {
        Scratch scratch = make_scratch();
        Request request = app_request("many_files", u"@exit=0", scratch);
        request.event = GetParam();
        request.event_after_ms = after_ms;
        Result result = run_harness(request);
        ASSERT_FALSE(result.timed_out) << result.report;
        EXPECT_TRUE(result.temp_after.empty()) << result.report;
        if (result.exit_code == status_control_c_exit &&
            result.out.find("pid ") == std::string::npos) {
            landed = true;
            break;
        }
    }
    EXPECT_TRUE(landed) << "no event came while the files were written";
}

INSTANTIATE_TEST_SUITE_P(Cleanup, EventWhileUnpacking, testing::Values(0, 2, 5),
                         [](const auto &info) { return "Event" + std::to_string(info.param); });

// The launcher's handler leaves these alone. Wine's default handling then ends the launcher
// at once, without its clean-up, so the directory must still be whole after it ended.
class EventThatDoesNothing : public testing::TestWithParam<int> {};

TEST_P(EventThatDoesNothing, LeavesTheDirectoryAlone) {
    Scratch scratch = make_scratch();
    Request request = app_request("test_app", u"@ignore-events @say=ready @sleep=2000", scratch);
    request.event = GetParam();
    request.event_marker = "say ready";
    Result result = run_harness(request);
    ASSERT_FALSE(result.timed_out) << result.report;
    ASSERT_GE(result.event_ms, 0) << result.report;
    std::vector<std::u16string> left = unpack_directories(result.temp_after);
    ASSERT_EQ(left.size(), 1u) << result.report;
    for (const char16_t *file : {u"\\run_code_test.dll", u"\\data\\a.txt", u"\\data\\sub\\b.bin"}) {
        bool found = false;
        for (const auto &entry : result.temp_after) {
            found = found || entry.path == left[0] + file;
        }
        EXPECT_TRUE(found) << utf8(file) << " is gone:\n" << result.report;
    }
}

INSTANTIATE_TEST_SUITE_P(Cleanup, EventThatDoesNothing, testing::Values(3, 4, 7, 100),
                         [](const auto &info) { return "Event" + std::to_string(info.param); });

// Another instance of the application, started detached and without handles, holds a packed
// file open past the end of the run. Running from the directory, it holds the directory too:
// the parent leaves it without a word, and the exit code stays the child's.
TEST(Cleanup, FileHeldOpenByAnotherInstanceLeavesTheDirectorySilently) {
    Scratch scratch = make_scratch();
    Result result =
        run_harness(app_request("test_app", u"@hold=6000,data\\a.txt @exit=3", scratch));
    EXPECT_EQ(result.exit_code, 3u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.first("holding")) << result.out;
    const std::string last_line = "return 0x00000003\n";
    EXPECT_EQ(result.out.substr(result.out.size() - last_line.size()), last_line);
    EXPECT_EQ(result.err, "");
    EXPECT_LE(result.elapsed_ms, 15000) << result.report;
    std::vector<std::u16string> left = unpack_directories(result.temp_after);
    ASSERT_EQ(left.size(), 1u) << result.report;
    bool held_file_left = false;
    for (const auto &entry : result.temp_after) {
        held_file_left = held_file_left || entry.path == left[0] + u"\\data\\a.txt";
    }
    EXPECT_TRUE(held_file_left) << result.report;
}

} // namespace
} // namespace e2e

// Logoff and shutdown reach a windowed program only as WM_QUERYENDSESSION and WM_ENDSESSION to
// its top-level windows. Under Wine with a display (Xvfb), `wineboot --end-session` sends both
// to every top-level window, the launcher's hidden one among them.

#include "support.h"
#include "terminal.h"
#include "terminal_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace e2e {
namespace {

// The application has no window, so nothing tells it of the session's end: the launcher gives
// it its two seconds, ends it, deletes the directory and ends as an interrupted run. Both
// kinds load user32, so neither gets the console's logoff and shutdown events.
class SessionEnd : public testing::TestWithParam<const char *> {};

TEST_P(SessionEnd, RunCleansUpWhenTheSessionEnds) {
    const Sandbox &sandbox = session_sandbox();
    fs::remove_all(sandbox.temp());
    fs::create_directories(sandbox.temp());
    VirtualDisplay display;
    const std::string app = GetParam();
    Terminal run(sandbox, {ONEFILE_E2E_WINE_LOADER, "Z:\\" + app, "@say=ready", "@sleep=30000"},
                 display.name());
    ASSERT_TRUE(run.wait_for("say ready", 30000)) << run.screen();
    // The launcher creates its window only once the child runs, and Wine its desktop for it
    // then: a session end that finds no window yet ends nothing, and is sent again. One that
    // reaches it returns only after the clean-up, which waits two seconds for the child.
    for (int attempt = 0; attempt < 20 && run.running(500); ++attempt) {
        Terminal end(sandbox, {ONEFILE_E2E_WINE_LOADER, "wineboot", "--end-session"},
                     display.name());
        EXPECT_EQ(end.wait_exit(60000), 0) << end.screen();
    }
    EXPECT_EQ(run.wait_exit(30000), 0xC000013A & 0xff) << run.screen();
    EXPECT_TRUE(fs::is_empty(sandbox.temp())) << run.screen();
    EXPECT_FALSE(process_left(sandbox, app, 5000)) << run.screen();
}

INSTANTIATE_TEST_SUITE_P(
    SessionEnd, SessionEnd, testing::Values("windowed_app.exe", "console_app.exe"),
    [](const auto &info) {
        return std::string(info.param).substr(0, std::string(info.param).find('_'));
    });

// A windowed application shows its window (the screenshot it takes finds the window's colour),
// and at logoff its window gets the session's end: the application saves what it saves at
// logoff (a file outside the unpack directory) and ends with its own code, and its directory
// goes. As a program main the window is the program's; as a library main it is the child's,
// which has no window of the launcher's own.
class WindowedSessionEnd : public testing::TestWithParam<const char *> {};

TEST_P(WindowedSessionEnd, ApplicationShowsItsWindowAndEndsWithTheSessionByItsOwnCode) {
    const Sandbox &sandbox = session_sandbox();
    fs::remove_all(sandbox.temp());
    fs::create_directories(sandbox.temp());
    fs::remove(sandbox.root / "window.bmp");
    const fs::path saved = sandbox.root / "saved-at-logoff.txt";
    fs::remove(saved);
    VirtualDisplay display;
    const std::string app = GetParam();
    Terminal run(sandbox,
                 {ONEFILE_E2E_WINE_LOADER, "Z:\\" + app, "@session-file=Z:\\saved-at-logoff.txt",
                  "@window", "@screenshot=Z:\\window.bmp", "@say=ready", "@pump=30000"},
                 display.name());
    ASSERT_TRUE(run.wait_for("say ready", 30000)) << run.screen();
    EXPECT_NE(run.screen().find("window-shown"), std::string::npos) << run.screen();
    // The window's client area, 320 by 240 less its frame, in the window's colour.
    const size_t at = run.screen().find("screenshot ");
    ASSERT_NE(at, std::string::npos) << run.screen();
    EXPECT_GT(std::stoul(run.screen().substr(at + 11)), 40000u) << run.screen();
    EXPECT_TRUE(fs::exists(sandbox.root / "window.bmp"));
    for (int attempt = 0; attempt < 20 && run.running(500); ++attempt) {
        Terminal end(sandbox, {ONEFILE_E2E_WINE_LOADER, "wineboot", "--end-session"},
                     display.name());
        EXPECT_EQ(end.wait_exit(60000), 0) << end.screen();
    }
    // Wine's wineboot sends the session's end to one process after the other: whichever of the
    // launcher and the application it reaches first, the application's window gets it before
    // the launcher's grace runs out.
    EXPECT_EQ(run.wait_exit(30000), 0x2A) << run.screen();
    std::ifstream saved_file(saved);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved_file), {}), "end-session")
        << run.screen();
    EXPECT_TRUE(fs::is_empty(sandbox.temp())) << run.screen();
    EXPECT_FALSE(process_left(sandbox, app, 5000)) << run.screen();
}

// "program" for "windowed_program.exe".
std::string main_kind(const std::string &app) {
    const size_t from = app.find('_') + 1;
    return app.substr(from, app.find('.') - from);
}

INSTANTIATE_TEST_SUITE_P(SessionEnd, WindowedSessionEnd,
                         testing::Values("windowed_program.exe", "windowed_library.exe"),
                         [](const auto &info) { return main_kind(info.param); });

} // namespace
} // namespace e2e

// The start-up window of an executable packed with --startup-window, under Wine with a display
// (Xvfb): while a slow first start unpacks it shows the image and a progress bar, it goes once
// the application runs, a fast start never shows it, and closing it by hand ends the run. A
// console executable shows a progress line on a terminal instead, and nothing on a pipe.
// Screenshots come from the harness's windowed program, run beside the launcher.

#include "support.h"
#include "support/startup_images.hpp"
#include "terminal.h"
#include "terminal_config.h"

#include <gtest/gtest.h>

#include <onefile/run_names.h>

#include <cstring>
#include <optional>

namespace e2e {
namespace {

// 0xC000013A, of which a Linux exit status keeps the low 8 bits.
constexpr int control_c_exit_status = 0x3a;

// The image is in the colour the harness's screenshot counts.
constexpr uint32_t image_colour = 0xC828A0; // RGB(200, 40, 160)
constexpr uint32_t image_width = 200;
constexpr uint32_t image_height = 100;

const char slow_app[] = "startup_window_app.exe";
const char fast_app[] = "startup_window_fast.exe";
const char console_app[] = "startup_console_app.exe";
const char cached_app[] = "startup_window_cached.exe";
// Program mains, in windowed executables: one that shows a window, and a console program.
const char windowed_program_app[] = "startup_windowed_program.exe";
const char console_program_app[] = "startup_console_program.exe";
// A library main that keeps the window and closes it itself.
const char kept_app[] = "startup_window_kept.exe";
const char shooter[] = "test_program_windowed.exe";
// Enough files that unpacking takes seconds under Wine.
constexpr int slow_app_files = 8000;

TEST(SandboxPrepare, PackStartupWindowApps) {
    const fs::path image = session_sandbox().root / "startup.bmp";
    fs::create_directories(session_sandbox().root);
    write_file(image, test_support::plain_bmp(image_width, image_height, image_colour));
    const std::string option = "--startup-window=" + image.string();
    pack_into_sandbox(session_sandbox(), slow_app, false, slow_app_files, {option});
    pack_into_sandbox(session_sandbox(), fast_app, false, 0, {option});
    pack_into_sandbox(session_sandbox(), console_app, true, slow_app_files, {"--startup-window"});
    pack_into_sandbox(session_sandbox(), cached_app, false, slow_app_files,
                      {option, "--cache", "--cache-dir", "{TEMP}\\{COMPANY}\\{PRODUCT}"});
    for (const auto &[name, program] :
         {std::pair<const char *, const char *>{windowed_program_app, shooter},
          {console_program_app, "test_program_console.exe"},
          {kept_app, "run_code_window_test.dll"}}) {
        const fs::path source = session_sandbox().root.parent_path() / "startup apps" / name;
        fs::remove_all(source);
        fs::create_directories(source);
        for (const char *file : {program, "dependency.dll"}) {
            fs::copy_file(harness_file(file), source / file);
        }
        for (int i = 0; i < slow_app_files; ++i) {
            write_file(source / "many" / std::to_string(i % 50) / (std::to_string(i) + ".bin"),
                       random_bytes(512, static_cast<unsigned>(i)));
        }
        pack_app(source, program, session_sandbox().root / name, {option, "--windowed"});
    }
    for (const char *file : {shooter, "dependency.dll"}) {
        fs::copy_file(harness_file(file), session_sandbox().root / file,
                      fs::copy_options::overwrite_existing);
    }
}

class StartupWindow : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(sandbox().temp());
        fs::create_directories(sandbox().temp());
        fs::remove(sandbox().root / "shot.bmp");
    }
    static const Sandbox &sandbox() {
        return session_sandbox();
    }
    std::vector<std::string> command(const std::string &program,
                                     const std::vector<std::string> &arguments) const {
        std::vector<std::string> all = {ONEFILE_E2E_WINE_LOADER, "Z:\\" + program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    // The pixels of the screen in the image's colour, from a screenshot in Z:\shot.bmp.
    unsigned long screenshot(const VirtualDisplay &display) {
        Terminal shot(sandbox(), command(shooter, {"@screenshot=Z:\\shot.bmp"}), display.name());
        EXPECT_EQ(shot.wait_exit(60000), 0) << shot.screen();
        const size_t at = shot.screen().find("screenshot ");
        return at == std::string::npos ? 0 : std::stoul(shot.screen().substr(at + 11));
    }
    // Whether a start-up window exists, as the system knows it: a screenshot cannot tell, as
    // the screen keeps what a window left where nothing paints over it. One that exists is
    // asked to close, as a user's close does.
    bool window_exists(const VirtualDisplay &display) {
        Terminal close(sandbox(), command(shooter, {"@close-window=" ONEFILE_STARTUP_WINDOW_CLASS}),
                       display.name());
        EXPECT_EQ(close.wait_exit(60000), 0) << close.screen();
        EXPECT_NE(close.screen().find("-window"), std::string::npos) << close.screen();
        return close.screen().find("closed-window") != std::string::npos;
    }
    void expect_nothing_left(const std::string &app, const std::string &screen) {
        EXPECT_TRUE(fs::is_empty(sandbox().temp())) << screen;
        EXPECT_FALSE(process_left(sandbox(), app, 5000)) << screen;
    }
};

// The screenshot's pixels, bottom-up 24-bit rows, as 0xRRGGBB.
struct Screen {
    std::string bmp;
    int width = 0, height = 0;
    uint32_t at(int x, int y) const {
        const size_t row = static_cast<size_t>((width * 3 + 3) & ~3);
        const size_t offset = 54 + row * static_cast<size_t>(height - 1 - y) + 3 * x;
        const auto *bgr = reinterpret_cast<const unsigned char *>(bmp.data() + offset);
        return uint32_t{bgr[2]} << 16 | uint32_t{bgr[1]} << 8 | bgr[0];
    }
};

Screen read_screen(const fs::path &file) {
    Screen screen;
    screen.bmp = read_file(file);
    std::memcpy(&screen.width, screen.bmp.data() + 18, 4);
    std::memcpy(&screen.height, screen.bmp.data() + 22, 4);
    return screen;
}

TEST_F(StartupWindow, ShowsImageAndProgressWhileUnpackingAndGoesOnceTheApplicationRuns) {
    VirtualDisplay display;
    Terminal run(sandbox(), command(slow_app, {"@say=ready", "@sleep=4000"}), display.name());
    unsigned long shown = 0;
    for (int attempt = 0; attempt < 20 && shown == 0 && !run.wait_for("say ready", 1); ++attempt) {
        shown = screenshot(display);
    }
    ASSERT_FALSE(run.wait_for("say ready", 1))
        << "the unpack ended before a screenshot found the window";
    // The whole image, at its own size.
    EXPECT_EQ(shown, image_width * image_height);
    const Screen screen = read_screen(sandbox().root / "shot.bmp");
    ASSERT_EQ(screen.width, 640);
    // Centred: the image's top left corner, then below it a bar inside the window's margin,
    // whose start has one colour and whose end, or all of it, another.
    const int left = (640 - static_cast<int>(image_width)) / 2;
    int top = 0;
    while (top < screen.height && screen.at(left, top) != image_colour) {
        ++top;
    }
    ASSERT_LT(top, screen.height);
    EXPECT_EQ(screen.at(left + image_width - 1, top + image_height - 1), image_colour);
    const int below = top + static_cast<int>(image_height);
    const uint32_t margin = screen.at(left + 2, below + 1);
    int bar_row = below + 1;
    while (bar_row < below + 20 && screen.at(left + image_width / 2, bar_row) == margin) {
        ++bar_row;
    }
    ASSERT_LT(bar_row, below + 20) << "no bar below the image";
    const uint32_t bar_start = screen.at(left + 10, bar_row);
    EXPECT_NE(bar_start, margin);
    EXPECT_NE(screen.at(left + image_width - 10, bar_row), margin);

    ASSERT_TRUE(run.wait_for("say ready", 60000)) << run.screen();
    EXPECT_FALSE(window_exists(display)) << "the window stays while the application runs";
    EXPECT_EQ(run.wait_exit(30000), 0) << run.screen();
    expect_nothing_left(slow_app, run.screen());
}

TEST_F(StartupWindow, AFastStartNeverShowsIt) {
    VirtualDisplay display;
    Terminal run(sandbox(), command(fast_app, {"@say=ready", "@sleep=3000"}), display.name());
    unsigned long shown = 0;
    bool existed = false;
    while (run.running(0)) {
        shown += screenshot(display);
        existed = existed || window_exists(display);
    }
    EXPECT_EQ(shown, 0u);
    EXPECT_FALSE(existed);
    EXPECT_EQ(run.wait_exit(30000), 0) << run.screen();
    EXPECT_NE(run.screen().find("say ready"), std::string::npos) << run.screen();
    expect_nothing_left(fast_app, run.screen());
}

TEST_F(StartupWindow, ClosingItDuringTheUnpackEndsTheRunAndLeavesNothing) {
    VirtualDisplay display;
    Terminal run(sandbox(), command(slow_app, {"@say=ready"}), display.name());
    bool closed = false;
    for (int attempt = 0; attempt < 40 && !closed && run.running(0); ++attempt) {
        closed = window_exists(display);
    }
    ASSERT_TRUE(closed) << run.screen();
    EXPECT_EQ(run.wait_exit(30000), control_c_exit_status) << run.screen();
    EXPECT_EQ(run.screen().find("say ready"), std::string::npos) << run.screen();
    expect_nothing_left(slow_app, run.screen());
}

// The first start unpacks into the cache and shows the window as a per-run start does; the
// application then runs in that same process. A later start unpacks nothing and shows nothing.
TEST_F(StartupWindow, ACachedExecutableShowsItAtItsFirstStartOnly) {
    VirtualDisplay display;
    {
        Terminal first(sandbox(), command(cached_app, {"@say=ready", "@sleep=2000"}),
                       display.name());
        unsigned long shown = 0;
        for (int attempt = 0; attempt < 20 && shown == 0 && !first.wait_for("say ready", 1);
             ++attempt) {
            shown = screenshot(display);
        }
        EXPECT_EQ(shown, image_width * image_height);
        ASSERT_TRUE(first.wait_for("say ready", 60000)) << first.screen();
        EXPECT_FALSE(window_exists(display)) << "the window stays while the application runs";
        EXPECT_EQ(first.wait_exit(30000), 0) << first.screen();
    }
    Terminal later(sandbox(), command(cached_app, {"@say=ready", "@sleep=2000"}), display.name());
    bool existed = false;
    while (later.running(0)) {
        existed = existed || window_exists(display);
    }
    EXPECT_FALSE(existed);
    EXPECT_EQ(later.wait_exit(30000), 0) << later.screen();
    EXPECT_NE(later.screen().find("say ready"), std::string::npos) << later.screen();
    EXPECT_FALSE(process_left(sandbox(), cached_app, 5000));
}

// A program main takes the window's place once it shows a window of its own or is ready for
// input; a console program has no input to be ready for, and takes it once it starts.
struct ProgramCase {
    const char *app;
    std::vector<std::string> commands;
    const char *started; // what the program says once it has come that far
};

void PrintTo(const ProgramCase &program, std::ostream *out) {
    *out << program.app;
}

class StartupWindowProgram : public StartupWindow,
                             public testing::WithParamInterface<ProgramCase> {};

TEST_P(StartupWindowProgram, GoesOnceTheProgramRuns) {
    const ProgramCase &c = GetParam();
    VirtualDisplay display;
    Terminal run(sandbox(), command(c.app, c.commands), display.name());
    unsigned long shown = 0;
    for (int attempt = 0; attempt < 20 && shown == 0 && !run.wait_for(c.started, 1); ++attempt) {
        shown = screenshot(display);
    }
    EXPECT_EQ(shown, image_width * image_height) << run.screen();
    ASSERT_TRUE(run.wait_for(c.started, 60000)) << run.screen();
    EXPECT_FALSE(window_exists(display)) << "the window stays while the program runs";
    EXPECT_EQ(run.wait_exit(30000), 0) << run.screen();
    expect_nothing_left(c.app, run.screen());
}

INSTANTIATE_TEST_SUITE_P(
    StartupWindowProgram, StartupWindowProgram,
    testing::Values(ProgramCase{windowed_program_app, {"@window", "@pump=3000"}, "window-shown"},
                    ProgramCase{
                        console_program_app, {"@say=started", "@sleep=3000"}, "say started"}),
    [](const auto &info) {
        return std::string(info.param.app == windowed_program_app ? "Windowed" : "Console");
    });

// A main library that exports onefile_keeps_startup_window finds the window's handle in its
// environment, the window still there, and closes it when it is ready.
TEST_F(StartupWindow, AnApplicationThatKeepsItClosesItItself) {
    VirtualDisplay display;
    Terminal run(sandbox(),
                 command(kept_app, {"@sleep=1000", "@close-startup-window", "@sleep=2000"}),
                 display.name());
    ASSERT_TRUE(run.wait_for("env " ONEFILE_ENV_STARTUP_WINDOW " ", 60000)) << run.screen();
    ASSERT_TRUE(run.wait_for("startup-window-closed", 30000)) << run.screen();
    EXPECT_FALSE(window_exists(display)) << "the application's close left the window";
    EXPECT_EQ(run.wait_exit(30000), 0) << run.screen();
    expect_nothing_left(kept_app, run.screen());
}

TEST_F(StartupWindow, ConsoleLineShowsOnATerminalAndIsErasedBeforeTheApplicationRuns) {
    Terminal run(sandbox(), command(console_app, {"@say=ready"}));
    ASSERT_TRUE(run.wait_for("Tarvolinde: unpacking, ", 60000)) << run.screen();
    ASSERT_TRUE(run.wait_for("say ready", 60000)) << run.screen();
    EXPECT_EQ(run.wait_exit(30000), 0) << run.screen();
    // The application's first line starts where the progress line stood, which is gone.
    const std::vector<std::string> lines = run.lines();
    EXPECT_EQ(lines.front().rfind("pid ", 0), 0u) << run.screen();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("unpacking"), std::string::npos) << line;
    }
    expect_nothing_left(console_app, run.screen());
}

TEST_F(StartupWindow, NoConsoleLineOnAPipe) {
    const std::string shell =
        "x=$(\"$0\" 'Z:\\" + std::string(console_app) + "' @say=ready 2>&1); echo \"captured[$x]\"";
    Terminal run(sandbox(), {"/bin/sh", "-c", shell, ONEFILE_E2E_WINE_LOADER});
    EXPECT_EQ(run.wait_exit(60000), 0) << run.screen();
    EXPECT_NE(run.screen().find("say ready"), std::string::npos) << run.screen();
    EXPECT_EQ(run.screen().find("unpacking"), std::string::npos) << run.screen();
    expect_nothing_left(console_app, run.screen());
}

} // namespace
} // namespace e2e

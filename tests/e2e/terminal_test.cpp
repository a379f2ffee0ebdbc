// A console executable in a real terminal: Ctrl-C pressed while it unpacks, while the
// application runs and just as it ends; its output and input passing through the terminal;
// the exit code as the shell sees it. Wine turns SIGINT to the terminal's foreground process
// group into CTRL_C_EVENT for every process on the console, the launcher and its child alike.

#include "support.h"
#include "terminal.h"
#include "terminal_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

// 0xC000013A, of which a Linux exit status keeps the low 8 bits.
constexpr int control_c_exit_status = 0x3a;

const char console_app[] = "console_app.exe";
// zstd's own command-line program as the main.
const char zstd_app[] = "zstd_app.exe";
// Enough files that unpacking takes seconds under Wine.
const char console_big[] = "console_big.exe";
constexpr int console_big_files = 4000;

std::vector<std::string> launcher_command(const std::string &app,
                                          const std::vector<std::string> &arguments) {
    std::vector<std::string> command = {ONEFILE_E2E_WINE_LOADER, "Z:\\" + app};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::string> temp_entries() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(terminal_sandbox().temp())) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Packs the sandboxes' executables; run once, before the tests that use them.
TEST(SandboxPrepare, PackApps) {
    pack_into_sandbox(terminal_sandbox(), console_app, true, 0);
    pack_into_sandbox(terminal_sandbox(), console_big, true, console_big_files);
    pack_into_sandbox(session_sandbox(), "windowed_app.exe", false, 0);
    pack_into_sandbox(session_sandbox(), console_app, true, 0);
    pack_main_into_sandbox(terminal_sandbox(), zstd_app, {ONEFILE_E2E_ZSTD_PROGRAM});
    pack_main_into_sandbox(
        session_sandbox(), "windowed_program.exe",
        {harness_file("test_program_windowed.exe"), harness_file("dependency.dll")});
    pack_main_into_sandbox(session_sandbox(), "windowed_library.exe",
                           {harness_file("run_code_window_test.dll")});
}

class InTerminal : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(terminal_sandbox().temp());
        fs::create_directories(terminal_sandbox().temp());
    }

    // The run left nothing: no unpack directory, no process of the executable.
    void expect_nothing_left(const std::string &app, const std::string &screen) {
        EXPECT_EQ(temp_entries(), std::vector<std::string>()) << screen;
        EXPECT_FALSE(process_left(terminal_sandbox(), app, 5000)) << screen;
    }
};

struct RunningCase {
    const char *name;
    std::vector<std::string> commands;
    const char *application_saw;
    int status;
};

void PrintTo(const RunningCase &running, std::ostream *out) {
    *out << running.name;
}

class CtrlCWhileTheApplicationRuns : public InTerminal,
                                     public testing::WithParamInterface<RunningCase> {};

TEST_P(CtrlCWhileTheApplicationRuns, RemovesTheDirectoryAndEndsWithTheRightCode) {
    std::vector<std::string> commands = GetParam().commands;
    commands.insert(commands.end(), {"@say=ready", "@sleep=30000"});
    Terminal terminal(terminal_sandbox(), launcher_command(console_app, commands));
    ASSERT_TRUE(terminal.wait_for("say ready", 30000)) << terminal.screen();
    terminal.press_ctrl_c();
    int status = terminal.wait_exit(30000);
    EXPECT_NE(terminal.screen().find(GetParam().application_saw), std::string::npos)
        << terminal.screen();
    EXPECT_EQ(status, GetParam().status) << terminal.screen();
    expect_nothing_left(console_app, terminal.screen());
}

INSTANTIATE_TEST_SUITE_P(
    InTerminal, CtrlCWhileTheApplicationRuns,
    testing::Values(
        // A tool that ends on Ctrl-C with a code of its own: that code reaches the shell.
        RunningCase{"ApplicationEndsWithItsCode", {"@exit-on-event=7"}, "exit-on-event 0", 7},
        // One that goes on: terminated after its five seconds, and the run is interrupted.
        RunningCase{
            "ApplicationIgnoresIt", {"@ignore-events"}, "ignored-event 0", control_c_exit_status}),
    [](const auto &info) { return std::string(info.param.name); });

// zstd's benchmark at its slowest level runs for minutes: Ctrl-C ends it, and the run leaves
// nothing behind.
TEST_F(InTerminal, CtrlCDuringALongZstdRunLeavesNothing) {
    Terminal terminal(terminal_sandbox(), launcher_command(zstd_app, {"-b19", "-i60"}));
    ASSERT_TRUE(terminal.wait_for("Synthetic", 60000)) << terminal.screen();
    terminal.press_ctrl_c();
    EXPECT_NE(terminal.wait_exit(30000), -1) << terminal.screen();
    expect_nothing_left(zstd_app, terminal.screen());
}

TEST_F(InTerminal, CtrlCDuringUnpackingRemovesWhatWasUnpacked) {
    Terminal terminal(terminal_sandbox(),
                      launcher_command(console_big, {"@exit-on-event=7", "@say=ready"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (temp_entries().empty() && std::chrono::steady_clock::now() < deadline) {
        terminal.wait_for("say ready", 10);
    }
    ASSERT_FALSE(temp_entries().empty()) << terminal.screen();
    terminal.press_ctrl_c();
    int status = terminal.wait_exit(30000);
    // No child yet: the application never reported anything.
    EXPECT_EQ(terminal.screen().find("pid "), std::string::npos) << terminal.screen();
    EXPECT_EQ(status, control_c_exit_status) << terminal.screen();
    expect_nothing_left(console_big, terminal.screen());
}

// The event may find the child still running (it ends on it with its code) or already ended
// (its code stands); either way nothing is left.
TEST_F(InTerminal, CtrlCJustAsTheApplicationEnds) {
    Terminal terminal(
        terminal_sandbox(),
        launcher_command(console_app, {"@exit-on-event=5", "@say=ending", "@exit=5"}));
    ASSERT_TRUE(terminal.wait_for("say ending", 30000)) << terminal.screen();
    terminal.press_ctrl_c();
    int status = terminal.wait_exit(30000);
    EXPECT_TRUE(status == 5 || status == control_c_exit_status) << status << "\n"
                                                                << terminal.screen();
    expect_nothing_left(console_app, terminal.screen());
}

// Started by a shell, as users run a command-line tool: what the application writes reaches
// the terminal in order, what is typed there reaches the application, and the shell gets its
// exit code.
TEST_F(InTerminal, OutputInputAndExitCodeReachTheShell) {
    std::string command = "\"$0\" 'Z:\\" + std::string(console_app) +
                          "' @say=first @say=second @read-line @say=third @exit=3; "
                          "echo shell-saw-$?";
    Terminal terminal(terminal_sandbox(), {"/bin/sh", "-c", command, ONEFILE_E2E_WINE_LOADER});
    ASSERT_TRUE(terminal.wait_for("say second", 30000)) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for_read(30000)) << terminal.screen();
    terminal.type("typed-at-the-terminal\r");
    int status = terminal.wait_exit(30000);
    EXPECT_EQ(status, 0) << terminal.screen();
    const std::string screen = terminal.screen();
    size_t at = 0;
    for (const char *line : {"say first", "say second", "read typed-at-the-terminal", "say third",
                             "return 0x00000003", "shell-saw-3"}) {
        size_t found = screen.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order:\n" << screen;
        at = found + 1;
    }
    expect_nothing_left(console_app, screen);
}

// A Linux CI script captures both streams, `x=$(wine app.exe 2>&1)`, and the shell reads the
// pipe until its last writer closes it. In a prefix just booted, the first window of the
// session makes Wine start its desktop process, which keeps the standard error of the process
// that made the window: a run must not leave that desktop process running with the pipe.
struct CaptureCase {
    const char *name;
    std::vector<std::string> commands;
};

void PrintTo(const CaptureCase &capture, std::ostream *out) {
    *out << capture.name;
}

class CapturedStreams : public testing::TestWithParam<CaptureCase> {};

TEST_P(CapturedStreams, EndWithTheRunInAFreshlyBootedPrefix) {
    const Sandbox &sandbox = terminal_sandbox();
    Ran booted = test_support::run_program(
        {ONEFILE_E2E_SANDBOX_PREFIX_SCRIPT, sandbox.prefix.string()}, 120000);
    ASSERT_EQ(booted.status, 0) << "tests/e2e/sandbox_prefix failed";
    std::string command = "x=$(\"$0\" 'Z:\\" + std::string(console_app) + "'";
    for (const std::string &argument : GetParam().commands) {
        command += " " + argument;
    }
    command += " 2>&1); echo captured-$?";
    Terminal terminal(sandbox, {"/bin/sh", "-c", command, ONEFILE_E2E_WINE_LOADER});
    // Only a guard against the hang: a capture that works ends in about a second.
    EXPECT_EQ(terminal.wait_exit(30000), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find("captured-3"), std::string::npos) << terminal.screen();
}

INSTANTIATE_TEST_SUITE_P(
    CapturedStreams, CapturedStreams,
    testing::Values(
        // A --version or --help run: ends before the launcher would watch the session.
        CaptureCase{"ApplicationReturnsAtOnce", {"@exit=3"}},
        // Ends while the launcher's window, and with it Wine's desktop, is being made.
        CaptureCase{"ApplicationEndsAsTheWindowIsMade", {"@sleep=400", "@exit=3"}}),
    [](const auto &info) { return std::string(info.param.name); });

// onefile-pack.exe ended by Ctrl-C in its console removes the temporary file of its output
// and ends as a console program ended by Ctrl-C does.
TEST_F(InTerminal, PackerEndedByCtrlCLeavesNoTemporaryFile) {
    const fs::path root = terminal_sandbox().root / "packer";
    fs::remove_all(root);
    for (const char *folder : {"bin", "lib/onefile", "out"}) {
        fs::create_directories(root / folder);
    }
    fs::copy_file(ONEFILE_E2E_PACKER_EXE, root / "bin/onefile-pack.exe");
    const fs::path images = fs::path(ONEFILE_E2E_LAUNCHER_IMAGE).parent_path();
    for (const char *image : {"launcher-windowed.exe", "launcher-console.exe"}) {
        fs::copy_file(images / image, root / "lib/onefile" / image);
    }
    fs::copy(ONEFILE_E2E_EXAMPLE_APP, root / "app", fs::copy_options::recursive);
    // At zstd's slowest level this takes minutes to compress.
    write_file(root / "app/big.bin", random_bytes(64 << 20, 5));
    Terminal terminal(terminal_sandbox(),
                      {ONEFILE_E2E_WINE_LOADER, "Z:\\packer\\bin\\onefile-pack.exe", "pack",
                       "--level", "19", "--threads", "1", "--main", "tarvolinde.dll", "--company",
                       "Quarbel", "--product", "Tarvolinde", "--app-version", "1.0.0.0", "--output",
                       "Z:\\packer\\out\\app.exe", "Z:\\packer\\app"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::is_empty(root / "out") && std::chrono::steady_clock::now() < deadline) {
        terminal.wait_for("packing:", 10);
    }
    ASSERT_FALSE(fs::is_empty(root / "out")) << terminal.screen();
    terminal.press_ctrl_c();
    EXPECT_EQ(terminal.wait_exit(30000), control_c_exit_status) << terminal.screen();
    EXPECT_TRUE(fs::is_empty(root / "out")) << fs::directory_iterator(root / "out")->path();
    fs::remove_all(root);
}

// onefile-pack.exe's extract ended by Ctrl-C in its console removes what it created: the file
// it is writing and the folders it made for it.
TEST_F(InTerminal, ExtractEndedByCtrlCLeavesNothingItCreated) {
    const fs::path root = terminal_sandbox().root / "extract";
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "target");
    fs::copy_file(std::string(ONEFILE_E2E_PACKER) + ".exe", root / "bin/onefile-pack.exe");
    fs::copy(ONEFILE_E2E_EXAMPLE_APP, root / "app", fs::copy_options::recursive);
    // Long enough to write that Ctrl-C comes while it is written; zeros, so it packs fast.
    fs::create_directories(root / "app/data");
    write_file(root / "app/data/large.bin", "");
    fs::resize_file(root / "app/data/large.bin", uintmax_t(2) << 30);
    pack_app(root / "app", "tarvolinde.dll", root / "app.exe");
    fs::remove_all(root / "app");
    Terminal terminal(terminal_sandbox(),
                      {ONEFILE_E2E_WINE_LOADER, "Z:\\extract\\bin\\onefile-pack.exe", "extract",
                       "Z:\\extract\\app.exe", "Z:\\extract\\target\\new\\deeper"});
    const fs::path large = root / "target/new/deeper/data";
    auto writing = [&] {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(large, error)) {
            if (entry.file_size(error) > (1u << 20) && !error) {
                return true;
            }
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing()) << terminal.screen();
    terminal.press_ctrl_c();
    EXPECT_EQ(terminal.wait_exit(30000), control_c_exit_status) << terminal.screen();
    EXPECT_TRUE(fs::is_empty(root / "target")) << fs::directory_iterator(root / "target")->path();
    fs::remove_all(root);
}

} // namespace
} // namespace e2e

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "common/common.h"
#include "launcher/launcher.h"

// With this first argument the program prints the child command line it would
// build from its own command line, as UTF-8, and ends.
static const wchar_t print_child_command_line[] = L"--print-child-command-line";

// With this first argument and a run's name, the program prints the role it
// takes for the inherited QUELVO_ONEFILE_PARENT in a run of that name, as
// the entry decides it: "child" or "parent".
static const wchar_t print_role_in_run[] = L"--print-role-in-run";

// With this first argument and a path, the program reports the open failure
// for the path on its console, then prints what the console shows: its first
// line as UTF-8, and where the cursor stands.
static const wchar_t report_open_failure_on_console[] = L"--report-open-failure-on-console";

static HANDLE console_output;

static void print_console_screen() {
    CONSOLE_SCREEN_BUFFER_INFO screen = {};
    GetConsoleScreenBufferInfo(console_output, &screen);
    std::wstring shown(screen.dwSize.X, L'\0');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console_output, shown.data(), static_cast<DWORD>(shown.size()),
                                {0, 0}, &read);
    shown.resize(read);
    shown.erase(shown.find_last_not_of(L' ') + 1);
    std::string report(3 * shown.size(), '\0');
    report.resize(WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()),
                                      report.data(), static_cast<int>(report.size()), nullptr,
                                      nullptr));
    report += "\ncursor " + std::to_string(screen.dwCursorPosition.X) + "," +
              std::to_string(screen.dwCursorPosition.Y);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()),
              &written, nullptr);
}

int wmain(int argc, wchar_t **argv) {
    if (argc > 2 && wcscmp(argv[1], report_open_failure_on_console) == 0) {
        console_output =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, console_output);
        // Runs between the message and the end of the process.
        set_error_exit_cleanup(print_console_screen);
        exit_with_open_failure(argv[2]);
    }
    if (argc > 1 && wcscmp(argv[1], print_child_command_line) == 0) {
        const wchar_t *line = build_child_command_line();
        if (line == nullptr) {
            fputs("too long", stdout);
            return 1;
        }
        char utf8[3 * 32768 + 1];
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
        fwrite(utf8, 1, size > 0 ? size - 1 : 0, stdout);
        return 0;
    }
    if (argc > 2 && wcscmp(argv[1], print_role_in_run) == 0) {
        const bool child = select_role() == Role::child;
        set_unpack_directory(argv[2]);
        fputs(child && has_parent_of_this_build() ? "child" : "parent", stdout);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>

#include "launcher/launcher.h"

// With this first argument the program prints the child command line it would
// build from its own command line, as UTF-8, and ends.
static const wchar_t print_child_command_line[] = L"--print-child-command-line";

int wmain(int argc, wchar_t **argv) {
    if (argc > 1 && wcscmp(argv[1], print_child_command_line) == 0) {
        const wchar_t *line = build_child_command_line();
        char utf8[3 * 32768 + 1];
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
        fwrite(utf8, 1, size > 0 ? size - 1 : 0, stdout);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

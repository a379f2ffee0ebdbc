#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>

#include "launcher/launcher.h"

// With this first argument the program prints the child command line it would
// build from its own command line, as UTF-8, and ends.
static const wchar_t print_child_command_line[] = L"--print-child-command-line";

// With this first argument, a parent ID and a NamedProcess value, the program
// prints the role it would take for them: "child" or "parent".
static const wchar_t print_role_for[] = L"--print-role-for";

int wmain(int argc, wchar_t **argv) {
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
    if (argc > 3 && wcscmp(argv[1], print_role_for) == 0) {
        const DWORD parent_id = wcstoul(argv[2], nullptr, 10);
        const auto named = static_cast<NamedProcess>(wcstol(argv[3], nullptr, 10));
        fputs(role_for_named_process(parent_id, named) == Role::child ? "child" : "parent", stdout);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

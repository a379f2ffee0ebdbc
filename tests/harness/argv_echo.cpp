// Prints the argument vector that the runtime's start-up parse gives, the same start-up code
// that the launcher runs: the reference for what the launcher's arguments are.

#include "line_output.h"

int wmain(int argc, wchar_t **argv) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    write_line(out, "argc " + std::to_string(argc));
    for (int i = 0; i < argc; ++i) {
        std::string line = "arg " + std::to_string(i) + " ";
        append_wide_token(line, argv[i], wcslen(argv[i]));
        write_line(out, line);
    }
    return 0;
}

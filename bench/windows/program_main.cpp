// The fixture's application as an ordinary program: the main library's run_code, linked in and
// entered from the program's own start with its own path, so that a program main reports and
// waits exactly as the library main does.

#include <onefile/run_code.h>

#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    static wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 2;
    return run_code(argc, argv, path);
}

// The benchmark fixture's main library. run_code records when it was entered and returns at
// once, so that a launcher run measures unpacking, starting and cleaning up, and nothing else.

#include "report.h"

#include <onefile/run_code.h>

#include <windows.h>

namespace {

// A command line to run while the child role is inside run_code, that is while the parent
// lives: the benchmark starts further instances from there. It is removed from the
// environment first, so that those instances return at once.
void run_while_inside(void) {
    static wchar_t command[32768];
    const DWORD n =
        GetEnvironmentVariableW(L"ONEFILE_BENCH_WHILE_RUNNING", command, sizeof command / 2);
    if (n == 0 || n >= sizeof command / 2)
        return;
    SetEnvironmentVariableW(L"ONEFILE_BENCH_WHILE_RUNNING", nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
}

} // namespace

int run_code(int, wchar_t **, const wchar_t *) {
    report_time_stamp("run_code");
    run_while_inside();
    return 0;
}

// Times process starts from inside Wine, alternating two programs: the launcher, started while
// its parent lives so that it takes the child role, and the minimal program.
//   bench_starts LAUNCHER MINIMAL RUNS

#include "report.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

double time_start(const std::wstring &program) {
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    const double begin = counter_seconds();
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        std::exit(1);
    WaitForSingleObject(process.hProcess, INFINITE);
    const double end = counter_seconds();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return end - begin;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 4)
        return 2;
    const std::wstring launcher = argv[1], minimal = argv[2];
    const int runs = _wtoi(argv[3]);
    // The instances started here must not add their own lines to the report.
    static wchar_t report[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", report, MAX_PATH);
    SetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", nullptr);

    time_start(launcher);
    time_start(minimal);
    std::vector<double> child, plain;
    for (int i = 0; i < runs; ++i) {
        child.push_back(time_start(launcher));
        plain.push_back(time_start(minimal));
    }
    if (n == 0 || n >= MAX_PATH)
        return 0;
    SetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", report);
    for (int i = 0; i < runs; ++i) {
        report_seconds("child_start", child[i]);
        report_seconds("minimal_start", plain[i]);
    }
    return 0;
}

// Times process starts from inside Wine, alternating the programs given. Started from the
// launcher's run_code, the launcher executable among them takes the child role, because its
// parent lives.
//   bench_starts RUNS KEY PROGRAM [KEY PROGRAM ...]
// Reports one "KEY seconds" line per run and program, from CreateProcessW to the process's end.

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
    if (argc < 4 || argc % 2 != 0)
        return 2;
    const int runs = _wtoi(argv[1]);
    struct Program {
        std::string key;
        std::wstring path;
        std::vector<double> seconds;
    };
    std::vector<Program> programs;
    for (int i = 2; i < argc; i += 2) {
        const std::wstring key = argv[i];
        programs.push_back({std::string(key.begin(), key.end()), argv[i + 1], {}});
    }
    // The instances started here must not add their own lines to the report.
    static wchar_t report[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", report, MAX_PATH);
    SetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", nullptr);

    for (Program &program : programs)
        time_start(program.path);
    for (int i = 0; i < runs; ++i)
        for (Program &program : programs)
            program.seconds.push_back(time_start(program.path));
    if (n == 0 || n >= MAX_PATH)
        return 0;
    SetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", report);
    for (const Program &program : programs)
        for (double seconds : program.seconds)
            report_seconds(program.key.c_str(), seconds);
    return 0;
}

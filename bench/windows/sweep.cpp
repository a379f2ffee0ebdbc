// The temp folder a launcher start meets, and the end of its sweep:
//   bench_sweep in-temp FOLDER PROGRAM  runs PROGRAM with TEMP and TMP set to FOLDER and returns
//                                       its exit code (Wine hands a program the prefix's temp
//                                       folder whatever the host's variables say)
//   bench_sweep wait-gone PATTERN       waits until no directory matches PATTERN, then reports
//                                       the time stamp "swept"; gives up, reporting nothing,
//                                       after give_up_milliseconds

#include "report.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD poll_milliseconds = 50;
constexpr ULONGLONG give_up_milliseconds = 600000;

int run_in_temp(const wchar_t *folder, const wchar_t *program) {
    if (!SetEnvironmentVariableW(L"TEMP", folder) || !SetEnvironmentVariableW(L"TMP", folder))
        return 1;
    std::wstring command = L"\"" + std::wstring(program) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    return static_cast<int>(exit_code);
}

bool any_directory_matches(const wchar_t *pattern) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool matched;
    do {
        matched = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } while (!matched && FindNextFileW(search, &found));
    FindClose(search);
    return matched;
}

int wait_gone(const wchar_t *pattern) {
    const ULONGLONG begin = GetTickCount64();
    while (any_directory_matches(pattern)) {
        if (GetTickCount64() - begin > give_up_milliseconds)
            return 1;
        Sleep(poll_milliseconds);
    }
    report_time_stamp("swept");
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"in-temp" && argc == 4)
        return run_in_temp(argv[2], argv[3]);
    if (mode == L"wait-gone" && argc == 3)
        return wait_gone(argv[2]);
    fwprintf(stderr, L"usage: bench_sweep in-temp FOLDER PROGRAM | wait-gone PATTERN\n");
    return 2;
}

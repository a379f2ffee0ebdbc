// What each of the things a cached start does around a program main's creation costs that
// program's start: the same program started from a fresh starter process, which first does one
// of them, alternating the ways round by round.
//   bench_program_start ROUNDS PROGRAM WAY [WAY ...]
// The ways, each alone but the last:
//   plain        CreateProcessW, nothing inherited
//   plain_later  the same, 50 ms after the starter's own start
//   handles      the starter's standard handles, inherited
//   job          a kill-on-close job joined before the creation
//   environment  the variables a cached start sets for the application
//   held         an inheritable handle on the program's folder without delete sharing
//   shell        shell32 loaded and SHGetFolderPathW called, as a cached start locates its entry
//   shell_later  the same, then the program created 50 ms later
//   launcher     all of them (shell without the pause) in a cached start's order
// Reports "program_start.WAY seconds" per start, from CreateProcessW to the program's end.

#include "report.h"

#include <windows.h>

#include <shlobj.h>

#include <string>

namespace {

using GetFolderPathFunction = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);

// Long enough, in the runs measured, for what follows the starter's own start or its loading the
// shell to have settled.
constexpr DWORD later_milliseconds = 50;

bool is(const std::wstring &way, const wchar_t *name) {
    return way == name || way == L"launcher";
}

void load_shell() {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto get_folder_path = reinterpret_cast<GetFolderPathFunction>(
        reinterpret_cast<void *>(GetProcAddress(shell32, "SHGetFolderPathW")));
    wchar_t path[MAX_PATH];
    if (get_folder_path)
        get_folder_path(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
}

void join_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!job ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        ExitProcess(2);
}

void hold_folder(const std::wstring &program) {
    const std::wstring folder = program.substr(0, program.rfind(L'\\'));
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr) == INVALID_HANDLE_VALUE)
        ExitProcess(2);
}

int start_one(const std::wstring &way, const std::wstring &program) {
    if (is(way, L"shell") || way == L"shell_later")
        load_shell();
    if (way == L"shell_later" || way == L"plain_later")
        Sleep(later_milliseconds);
    if (is(way, L"held"))
        hold_folder(program);
    if (is(way, L"environment")) {
        SetEnvironmentVariableW(L"QUELVO_ONEFILE_PARENT", L"4321");
        SetEnvironmentVariableW(L"QUELVO_ONEFILE_TIME_US", L"123456");
        SetEnvironmentVariableW(L"QUELVO_ONEFILE_RANDOM", L"ABCDEFGHIJK");
        SetEnvironmentVariableW(L"QUELVO_ONEFILE_DIRECTORY", L"Z:\\data");
        SetEnvironmentVariableW(L"QUELVO_ORIGINAL_ARGV0", L"Z:\\data\\program_cached.exe");
    }
    const bool inherit = is(way, L"handles");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    const double begin = counter_seconds();
    if (is(way, L"job"))
        join_job();
    std::wstring command = L"\"" + program + L"\"";
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit,
                        NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process))
        return 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    const double end = counter_seconds();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    report_seconds(("program_start." + std::string(way.begin(), way.end())).c_str(), end - begin);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"--one")
        return start_one(argv[2], argv[3]);
    if (argc < 4)
        return 2;
    const int rounds = _wtoi(argv[1]);
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 2;
    // One untimed round first, as the other start series have: it reports nothing.
    static wchar_t report[MAX_PATH];
    const DWORD report_length = GetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", report, MAX_PATH);
    if (report_length == 0 || report_length >= MAX_PATH)
        return 2;
    for (int round = -1; round < rounds; ++round) {
        SetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", round < 0 ? nullptr : report);
        for (int i = 3; i < argc; ++i) {
            std::wstring command =
                L"\"" + std::wstring(self) + L"\" --one " + argv[i] + L" \"" + argv[2] + L"\"";
            STARTUPINFOW startup = {};
            startup.cb = sizeof startup;
            // Now and then Wine's loader fails a start before the program runs, with exit
            // code 1; such a start reported nothing and is made again.
            DWORD code = 1;
            for (int attempt = 0; code == 1 && attempt < 3; ++attempt) {
                PROCESS_INFORMATION process;
                if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &process))
                    return 2;
                WaitForSingleObject(process.hProcess, INFINITE);
                GetExitCodeProcess(process.hProcess, &code);
                CloseHandle(process.hThread);
                CloseHandle(process.hProcess);
            }
            if (code != 0)
                return 2;
        }
    }
    return 0;
}

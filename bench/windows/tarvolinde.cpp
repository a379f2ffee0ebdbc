// The benchmark fixture's main library. run_code records when it was entered and returns at
// once, so that a launcher run measures unpacking, starting and cleaning up, and nothing else.
// With ONEFILE_BENCH_TREE_TIMES set it also records when the launcher finished writing the
// application's first and last file, so that a start's time to run_code splits into writing
// the tree and the launcher's own work before and after it.

#include "report.h"

#include <onefile/cache_format.h>
#include <onefile/run_code.h>

#include <windows.h>

#include <cwchar>
#include <string>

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

struct TreeTimes {
    bool seen = false;
    FILETIME first{}, last{};
};

// The earliest and latest last-write time of the files below folder. The cache's completion
// record at the top is the launcher's own file, written after the tree, and is left out.
void walk_tree(const std::wstring &folder, bool top, TreeTimes &times) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            walk_tree(folder + L"\\" + name, false, times);
            continue;
        }
        if (top && _wcsicmp(name.c_str(), L"" ONEFILE_CACHE_RECORD_NAME) == 0)
            continue;
        const FILETIME &written = found.ftLastWriteTime;
        if (!times.seen || CompareFileTime(&written, &times.first) < 0)
            times.first = written;
        if (!times.seen || CompareFileTime(&written, &times.last) > 0)
            times.last = written;
        times.seen = true;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void report_tree_times(const wchar_t *main_library_path) {
    if (GetEnvironmentVariableW(L"ONEFILE_BENCH_TREE_TIMES", nullptr, 0) == 0)
        return;
    const std::wstring path = main_library_path;
    const size_t separator = path.rfind(L'\\');
    if (separator == std::wstring::npos)
        return;
    TreeTimes times;
    walk_tree(path.substr(0, separator), true, times);
    if (!times.seen)
        return;
    report_time_stamp_at("tree_first", times.first);
    report_time_stamp_at("tree_last", times.last);
}

} // namespace

int run_code(int, wchar_t **, const wchar_t *main_library_path) {
    report_time_stamp("run_code");
    report_tree_times(main_library_path);
    run_while_inside();
    return 0;
}

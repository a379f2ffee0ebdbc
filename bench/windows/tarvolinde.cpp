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
    unsigned long long first = ~0ull, last = 0;
};

// The earliest and latest last-write time of the files below path, a directory whose name
// takes length units of the buffer. The cache's completion record at the top is the launcher's
// own file, written after the tree, and is left out.
void walk_tree(wchar_t *path, size_t length, size_t capacity, bool top, TreeTimes &times) {
    if (length + 3 > capacity)
        return;
    wcscpy(path + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const wchar_t *name = found.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0)
            continue;
        const size_t name_length = wcslen(name);
        if (length + 1 + name_length + 1 > capacity)
            continue;
        path[length] = L'\\';
        wcscpy(path + length + 1, name);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            walk_tree(path, length + 1 + name_length, capacity, false, times);
            continue;
        }
        if (top && _wcsicmp(name, L"" ONEFILE_CACHE_RECORD_NAME) == 0)
            continue;
        const unsigned long long written =
            (static_cast<unsigned long long>(found.ftLastWriteTime.dwHighDateTime) << 32) |
            found.ftLastWriteTime.dwLowDateTime;
        if (written < times.first)
            times.first = written;
        if (written > times.last)
            times.last = written;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void report_tree_times(const wchar_t *main_library_path) {
    if (GetEnvironmentVariableW(L"ONEFILE_BENCH_TREE_TIMES", nullptr, 0) == 0)
        return;
    static wchar_t path[32768];
    const wchar_t *separator = wcsrchr(main_library_path, L'\\');
    if (separator == nullptr)
        return;
    const size_t length = static_cast<size_t>(separator - main_library_path);
    wcsncpy(path, main_library_path, length);
    TreeTimes times;
    walk_tree(path, length, sizeof path / sizeof path[0], true, times);
    if (times.last == 0)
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

/*
 * Turns figures into text lines for the file an environment variable names. The report functions
 * format a line in a local buffer and pass it to append_line, which looks up the path, opens,
 * writes and closes on each call. With no state kept between calls, changing or clearing the
 * variable takes effect from the next line.
 */
#include "report.h"

#include <windows.h>

#include <cstdio>

namespace {

void append_line(const char *line, int length) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return;
    // Append access alone puts each write at the file's current end, whatever other processes have
    // added.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

} // namespace

double counter_seconds() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void report_seconds(const char *key, double seconds) {
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%s %.6f\n", key, seconds);
    append_line(line, length);
}

void report_time_stamp(const char *key) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    report_time_stamp_at(key, now);
}

void report_time_stamp_at(const char *key, const FILETIME &time) {
    // High word 1 and low word 5 give 4294967301.
    const unsigned long long stamp =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%s@ %llu\n", key, stamp);
    append_line(line, length);
}

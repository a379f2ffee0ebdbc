// What the Windows-side test programs (the harness, the stress suite's watcher and planter,
// the test libraries and the launcher's unit tests) share: how they create processes and give
// up, how they find what a process started, how they drain a child's pipe, whole-file reads and
// exit codes in hex.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "../../harness/line_output.h"
#include "../wine_create.hpp"

namespace onefile_test {

inline ULONGLONG now_ms() {
    return GetTickCount64();
}

// CreateProcessW, tried again when Wine failed to create the process (wine_create.hpp), each
// time said on standard error.
inline BOOL create_process(const wchar_t *application, wchar_t *command_line, BOOL inherit,
                           DWORD flags, const wchar_t *directory, STARTUPINFOW *startup,
                           PROCESS_INFORMATION *process) {
    for (int start = 1;; ++start) {
        if (CreateProcessW(application, command_line, nullptr, nullptr, inherit, flags, nullptr,
                           directory, startup, process)) {
            return TRUE;
        }
        const DWORD error = GetLastError();
        if (start == wine_starts || error != wine_create_failure) {
            SetLastError(error);
            return FALSE;
        }
        std::fprintf(stderr,
                     "test support: Wine failed to create a process (error %lu); creating it "
                     "again (%d of %d)\n",
                     static_cast<unsigned long>(error), start + 1, wine_starts);
        std::fflush(stderr);
    }
}

// When the process was created, in the system's 100 ns units; 0 when it cannot be looked at.
inline ULONGLONG process_created(DWORD id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return 0;
    }
    FILETIME created, exited, kernel, user;
    const BOOL got = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    return got ? (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

// Whether a process of a snapshot was started by `parent`, created at `parent_created`. A
// snapshot names a process's creator by ID only, and Wine gives an ID out again at once: a
// process older than the parent was started by an earlier holder of the ID. Wine starts its
// desktop process from the first program that creates a window in a desktop without one, as
// the launcher's session window does; on Windows that process always runs and is nobody's
// descendant.
inline bool started_by(const PROCESSENTRY32W &process, DWORD parent, ULONGLONG parent_created) {
    return process.th32ParentProcessID == parent && process.th32ProcessID != parent &&
           _wcsicmp(process.szExeFile, L"explorer.exe") != 0 &&
           process_created(process.th32ProcessID) >= parent_created;
}

// Reports "LABEL WHY" on standard output, the program's report, and ends with exit code 100.
[[noreturn]] inline void fail_with(const char *label, const std::string &why) {
    write_line(GetStdHandle(STD_OUTPUT_HANDLE), std::string(label) + " " + why);
    ExitProcess(100);
}

// "0x0000002A".
inline std::string hex32(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// A process's exit code in hex, or "unknown".
inline std::string exit_code_text(HANDLE process) {
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? hex32(code) : "unknown";
}

// A file's whole content; false when it cannot be opened.
inline bool read_whole_file(const std::wstring &path, std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bytes.clear();
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    return true;
}

// A pipe a child writes into and a thread of this program drains, so that the child never
// blocks on a full pipe; the bytes so far can be looked at while it runs.
struct Capture {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr; // for the child; closed here once the child has it
    HANDLE thread = nullptr;
    CRITICAL_SECTION lock;
    std::string bytes;
    std::string marker;      // when set: the moment it first appears is noted
    ULONGLONG marker_at = 0; // now_ms() then

    std::string snapshot() {
        EnterCriticalSection(&lock);
        std::string copy = bytes;
        LeaveCriticalSection(&lock);
        return copy;
    }
};

inline DWORD WINAPI drain_capture(void *parameter) {
    auto *capture = static_cast<Capture *>(parameter);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(capture->read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        EnterCriticalSection(&capture->lock);
        capture->bytes.append(chunk, got);
        if (capture->marker_at == 0 && !capture->marker.empty() &&
            capture->bytes.find(capture->marker) != std::string::npos) {
            capture->marker_at = now_ms();
        }
        LeaveCriticalSection(&capture->lock);
    }
    return 0;
}

// The pipe, its write end inheritable; false when the system refused it.
inline bool open_capture(Capture &capture) {
    InitializeCriticalSection(&capture.lock);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&capture.read_end, &capture.write_end, &inheritable, 0)) {
        return false;
    }
    SetHandleInformation(capture.read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Closes this program's copy of the write end and starts draining.
inline void start_draining(Capture &capture) {
    CloseHandle(capture.write_end);
    capture.write_end = nullptr;
    capture.thread = CreateThread(nullptr, 0, drain_capture, &capture, 0, nullptr);
}

} // namespace onefile_test

/*
 * In a measuring build, collects one time stamp per phase in a static array and writes them out
 * when the process exits. start_phase_times comes first, since it registers the writer; the role
 * may be set at any point before the exit, because it is read only when the lines are written.
 */
#include "phase_times.h"

#ifdef ONEFILE_PHASE_TIMES

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static const wchar_t phase_times_variable[] = L"QUELVO_ONEFILE_PHASE_TIMES";

// Indexed by Phase, so the order must follow the enum; the assertion below checks only the count.
static const char *const phase_names[] = {
    "created",         "entry",    "role_selected",     "shell_loaded", "cache_located",
    "cache_checked",   "unpacked", "child_created",     "child_ended",  "cleaned_up",
    "library_loading", "run_code", "run_code_returned",
};
static_assert(sizeof phase_names / sizeof phase_names[0] == static_cast<size_t>(Phase::count),
              "a name for every phase");

static const char *const role_names[] = {"parent", "child", "cached"};

static unsigned long long stamps[static_cast<size_t>(Phase::count)];
static PhaseRole role = PhaseRole::parent;

static unsigned long long as_count(const FILETIME &time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void mark_phase(Phase phase) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    stamps[static_cast<size_t>(phase)] = as_count(now);
}

void set_phase_role(PhaseRole value) {
    role = value;
}

static void write_phase_times() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(phase_times_variable, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    // One write of every line, so that the lines of processes ending at
    // once do not mix.
    char text[static_cast<size_t>(Phase::count) * 64];
    size_t used = 0;
    for (size_t i = 0; i < static_cast<size_t>(Phase::count); i++) {
        // Zero marks a phase that was not reached; it gets no line.
        if (stamps[i] != 0) {
            // The longest line, "parent.run_code_returned@ " with a 20-digit stamp and the line
            // end, takes 47 of the 64 bytes allowed per phase, so used stays within text.
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%s.%s@ %llu\n",
                                                 role_names[static_cast<size_t>(role)],
                                                 phase_names[i], stamps[i]));
        }
    }
    // Append access alone puts the write at the file's current end, and the sharing mode lets
    // other processes hold the file open meanwhile.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written;
    WriteFile(file, text, static_cast<DWORD>(used), &written, nullptr);
    CloseHandle(file);
}

void start_phase_times() {
    mark_phase(Phase::entry);
    FILETIME creation, exit, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        stamps[static_cast<size_t>(Phase::created)] = as_count(creation);
    }
    // Runs on exit() only: a process ended by launcher_abort leaves no lines.
    atexit(write_phase_times);
}

#endif

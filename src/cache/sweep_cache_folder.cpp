#include "cache.h"

#include <windows.h>
#include <atomic>
#include <stdlib.h>
#include <wchar.h>

#include "../cleanup/cleanup.h"
#include "../common/common.h"
#include "../common/process_liveness.h"
#include "cache_internal.h"
#include <onefile/run_names.h>

static HANDLE sweep_thread;
static std::atomic<bool> sweep_stopped{false};

static const wchar_t sibling_marker[] = L"." ONEFILE_RUN_NAME_PREFIX;

static wchar_t candidate_path[wide_path_capacity];
static wchar_t aside_path[wide_path_capacity];
static wchar_t pattern[wide_path_capacity];

static bool is_hex_digit(wchar_t unit) {
    return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f');
}

static bool starts_with_entry_name(const wchar_t *name) {
    for (size_t i = 0; i < cache_entry_name_units; i++) {
        if (!is_hex_digit(name[i])) {
            return false;
        }
    }
    return true;
}

static bool is_entry_name(const wchar_t *name) {
    return starts_with_entry_name(name) && name[cache_entry_name_units] == L'\0';
}

// "<entry name>.onefile_<PID>_...": a sibling or an entry set aside by the
// start with that process ID. Answers the ID, or 0 for any other name.
static DWORD sibling_process(const wchar_t *name) {
    const size_t marker_length = wcslen(sibling_marker);
    if (!starts_with_entry_name(name) ||
        wcsncmp(name + cache_entry_name_units, sibling_marker, marker_length) != 0) {
        return 0;
    }
    const wchar_t *digits = name + cache_entry_name_units + marker_length;
    wchar_t *end;
    const unsigned long id = wcstoul(digits, &end, 10);
    return end != digits && *end == L'_' ? static_cast<DWORD>(id) : 0;
}

// A process ID that may be taken again: a live process of any program
// keeps its sibling, which only costs disk until that process has ended.
// This process's own ID in a name that is not this start's is an ended
// process whose ID came round again.
static bool process_may_run(DWORD id, const wchar_t *name) {
    if (id == GetCurrentProcessId()) {
        const wchar_t *suffix = name + cache_entry_name_units + 1;
        return wcsncmp(suffix, per_run_name, wcslen(per_run_name)) == 0;
    }
    return process_may_be_running(id);
}

static void sweep_candidate(const wchar_t *name) {
    // Only the entry and sibling forms are looked at; a longer neighbour's
    // name need not fit beside a long folder.
    if (!starts_with_entry_name(name) ||
        wcslen(cache_folder) + 1 + wcslen(name) >= wide_path_capacity) {
        return;
    }
    join_path(candidate_path, cache_folder, name);
    if (const DWORD id = sibling_process(name)) {
        if (!process_may_run(id, name) && !is_directory_held(candidate_path)) {
            delete_unpack_directory_unless_stopped(candidate_path, sweep_stopped);
        }
        return;
    }
    // Another product's entries are its own: only its builds replace them.
    if (!is_entry_name(name) || wcscmp(candidate_path, cache_entry_path) == 0 ||
        !holds_older_build(candidate_path)) {
        return;
    }
    // Moved aside first: the rename fails while an instance of that build
    // holds the entry, and one starting later finds it gone, not half gone.
    // A link is left: the system would move what it points to.
    copy_wide_bounded(aside_path, candidate_path, wide_path_capacity);
    append_wide_bounded(aside_path, L".", wide_path_capacity);
    append_wide_bounded(aside_path, per_run_name, wide_path_capacity);
    if (is_directory_itself(candidate_path) && MoveFileExW(candidate_path, aside_path, 0)) {
        delete_unpack_directory_unless_stopped(aside_path, sweep_stopped);
    }
}

void sweep_cache_folder() {
    if (!is_cache_located()) {
        return;
    }
    if (cache_left_behind[0] != L'\0') {
        copy_wide_bounded(candidate_path, cache_left_behind, wide_path_capacity);
        delete_unpack_directory_unless_stopped(candidate_path, sweep_stopped);
    }
    join_path(pattern, cache_folder, L"*");
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            sweep_candidate(found.cFileName);
        }
    } while (!sweep_stopped.load() && FindNextFileW(search, &found));
    FindClose(search);
}

static DWORD WINAPI sweep(void *) {
    sweep_cache_folder();
    return 0;
}

void stop_cache_sweep() {
    sweep_stopped.store(true);
}

void start_cache_sweep() {
    sweep_thread = CreateThread(nullptr, 0, sweep, nullptr, 0, nullptr);
    if (sweep_thread != nullptr) {
        SetThreadPriority(sweep_thread, THREAD_PRIORITY_BELOW_NORMAL);
    }
}

void finish_cache_sweep() {
    if (sweep_thread != nullptr) {
        WaitForSingleObject(sweep_thread, INFINITE);
    }
}

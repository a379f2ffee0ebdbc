#include "cache.h"

#include <wchar.h>

#include "../cleanup/cleanup.h"
#include "../common/common.h"
#include "../common/system_library.h"
#include "../payload/payload.h"
#include "cache_internal.h"

wchar_t cache_folder[wide_path_capacity];
wchar_t cache_entry_path[wide_path_capacity];
wchar_t per_run_name[wide_path_capacity];
wchar_t cache_left_behind[wide_path_capacity];

static wchar_t sibling_path[wide_path_capacity];
static wchar_t aside_path[wide_path_capacity];
static wchar_t main_library_path[wide_path_capacity];

// A set-aside entry keeps the sibling form, so that a sweep removes it even
// when this process ends before its own sweep does.
static const wchar_t aside_suffix[] = L"" ONEFILE_CACHE_ASIDE_SUFFIX;

// The directory this process runs from, held: while this handle (or a copy a
// program started from here inherited) is open, no other start can move the
// directory aside or remove it.
static HANDLE held_directory;

void release_cache_directory() {
    if (held_directory != nullptr) {
        CloseHandle(held_directory);
        held_directory = nullptr;
    }
}

static bool hold(const wchar_t *directory) {
    release_cache_directory();
    held_directory = hold_directory(directory);
    return held_directory != nullptr;
}

// Checked under the hold, so that the directory checked is the one run from.
static bool hold_and_check(const wchar_t *directory, bool alone = false) {
    if (hold(directory) && entry_matches_record(directory, alone)) {
        return true;
    }
    release_cache_directory();
    return false;
}

static_assert(wide_path_capacity == cache_path_max_units + 1,
              "onefile-pack bounds the cache template by the launcher's path buffers");

static bool cache_located;

bool is_cache_located() {
    return cache_located;
}

// While the shell, which locating the entry needs, loads on a thread of its
// own (under Wine that takes tens of milliseconds), this thread holds and
// checks the entry where the environment's folders put it. What it finds
// counts only for the very entry the shell then names.
static wchar_t guessed_folder[wide_path_capacity];
static wchar_t guessed_entry_path[wide_path_capacity];
static bool guessed_entry_passed;
// Set when the shell named the guessed entry: a pass is the check's answer.
static bool guess_confirmed;

static DWORD WINAPI load_shell(void *) {
    shell_folder_path_function();
    return 0;
}

// Whether the longest paths below the folder, a file in the sibling and the
// sibling set aside, fit: a folder that leaves no room for them (the user's
// own folder may be deep) is no place for the cache.
static bool folder_has_room(const wchar_t *folder, const wchar_t *run_name) {
    const size_t sibling_length =
        wcslen(folder) + 1 + cache_entry_name_units + 1 + wcslen(run_name);
    const size_t aside_length = sibling_length + wcslen(aside_suffix);
    const size_t file_length = sibling_length + 1 + record_longest_name_units();
    return (aside_length > file_length ? aside_length : file_length) <= cache_path_max_units;
}

static void name_entry(wchar_t *entry_path, const wchar_t *folder) {
    wchar_t entry_name[cache_entry_name_units + 1];
    wmemcpy(entry_name, own_identity(), cache_entry_name_units);
    entry_name[cache_entry_name_units] = L'\0';
    join_path(entry_path, folder, entry_name);
}

bool locate_cache_entry(const wchar_t *run_name) {
    const bool guessed =
        guess_path_template(guessed_folder, cache_template(), wide_path_capacity) &&
        folder_has_room(guessed_folder, run_name);
    if (guessed) {
        name_entry(guessed_entry_path, guessed_folder);
        // This thread checks alone: the check's own threads would wait for
        // the shell's load.
        HANDLE shell = CreateThread(nullptr, 0, load_shell, nullptr, 0, nullptr);
        guessed_entry_passed = hold_and_check(guessed_entry_path, true);
        if (shell != nullptr) {
            WaitForSingleObject(shell, INFINITE);
            CloseHandle(shell);
        }
    }
    const bool located = expand_path_template(cache_folder, cache_template(), wide_path_capacity) &&
                         folder_has_room(cache_folder, run_name);
    if (located) {
        name_entry(cache_entry_path, cache_folder);
    }
    guess_confirmed = located && guessed && wcscmp(guessed_entry_path, cache_entry_path) == 0;
    // A hold on any other directory would be inherited by the application.
    if (!guess_confirmed) {
        release_cache_directory();
    }
    if (!located) {
        return false;
    }
    copy_wide_bounded(per_run_name, run_name, wide_path_capacity);
    copy_wide_bounded(sibling_path, cache_entry_path, wide_path_capacity);
    append_wide_bounded(sibling_path, L".", wide_path_capacity);
    append_wide_bounded(sibling_path, per_run_name, wide_path_capacity);
    cache_located = true;
    return true;
}

const wchar_t *cache_main_library_path(const wchar_t *directory) {
    join_path(main_library_path, directory, record_main_library_name());
    return main_library_path;
}

const wchar_t *use_cache_entry() {
    // Held since it passed, no start can have moved it aside or removed it; an
    // entry that failed is looked at again, as another start may have
    // completed it meanwhile.
    const bool passed = guess_confirmed && guessed_entry_passed;
    guess_confirmed = false;
    if (passed) {
        return cache_entry_path;
    }
    return hold_and_check(cache_entry_path) ? cache_entry_path : nullptr;
}

const wchar_t *prepare_cache_sibling() {
    if (!create_containing_directories(sibling_path)) {
        return nullptr;
    }
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(cache_folder, &available, nullptr, nullptr) ||
        available.QuadPart < record_disk_bytes()) {
        return nullptr;
    }
    // A folder that exists but takes no directory (read-only, another
    // user's) shows here, before anything is unpacked. The unpacking makes
    // the sibling again, exclusively, as it makes every unpack directory.
    if (!CreateDirectoryW(sibling_path, nullptr)) {
        return nullptr;
    }
    RemoveDirectoryW(sibling_path);
    return sibling_path;
}

const wchar_t *complete_cache_sibling() {
    if (write_record(sibling_path)) {
        if (MoveFileExW(sibling_path, cache_entry_path, 0) && hold_and_check(cache_entry_path)) {
            return cache_entry_path;
        }
        // Another start was first: its entry serves once it checks out.
        if (hold_and_check(cache_entry_path)) {
            copy_wide_bounded(cache_left_behind, sibling_path, wide_path_capacity);
            return cache_entry_path;
        }
        // A damaged entry, moved aside unless a running instance holds it.
        copy_wide_bounded(aside_path, sibling_path, wide_path_capacity);
        append_wide_bounded(aside_path, aside_suffix, wide_path_capacity);
        // Never a link: the system would move what it points to.
        if (is_directory_itself(cache_entry_path) && MoveFileExW(cache_entry_path, aside_path, 0)) {
            copy_wide_bounded(cache_left_behind, aside_path, wide_path_capacity);
        }
        if (MoveFileExW(sibling_path, cache_entry_path, 0) && hold_and_check(cache_entry_path)) {
            return cache_entry_path;
        }
    }
    // The sibling is complete and this process's own: it runs from there,
    // and a sweep removes it once the process has ended.
    hold(sibling_path);
    return sibling_path;
}

#include "payload.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "../common/common.h"
#include "../paths/paths.h"

constexpr int directory_cache_capacity = 1024;

// Unpacking's writers make directories side by side: the cache is read under
// a shared lock and grows under an exclusive one. The system calls run
// outside it; two writers making one directory both see it exist.
static SRWLOCK cache_lock = SRWLOCK_INIT;
static int directory_count;
static wchar_t *directory_cache[directory_cache_capacity];

static const wchar_t home_template[] = L"{HOME}";

// Under cache_lock.
static bool is_cached_locked(const wchar_t *directory_path) {
    for (int i = 0; i < directory_count; i++) {
        if (wcscmp(directory_cache[i], directory_path) == 0) {
            return true;
        }
    }
    return false;
}

// Under cache_lock, held exclusively.
static void remember_directory_locked(const wchar_t *directory_path) {
    if (directory_count >= directory_cache_capacity || is_cached_locked(directory_path)) {
        return;
    }
    // A copy that cannot be made only costs a system call later.
    if (wchar_t *copy = _wcsdup(directory_path)) {
        directory_cache[directory_count++] = copy;
    }
}

static void remember_directory(const wchar_t *directory_path) {
    AcquireSRWLockExclusive(&cache_lock);
    remember_directory_locked(directory_path);
    ReleaseSRWLockExclusive(&cache_lock);
}

// The user's profile folder seeds the cache, so that a climb towards the root
// stops there.
static void seed_directory_cache() {
    AcquireSRWLockExclusive(&cache_lock);
    if (directory_count == 0) {
        static wchar_t home[wide_path_capacity];
        if (!expand_path_template(home, home_template, wide_path_capacity)) {
            abort_with_expand_failure(home_template);
        }
        remember_directory_locked(home);
    }
    ReleaseSRWLockExclusive(&cache_lock);
}

static bool is_cached(const wchar_t *directory_path) {
    AcquireSRWLockShared(&cache_lock);
    const bool cached = is_cached_locked(directory_path);
    ReleaseSRWLockShared(&cache_lock);
    return cached;
}

bool create_directory_cached(const wchar_t *directory_path) {
    seed_directory_cache();
    if (is_cached(directory_path)) {
        return true;
    }
    if (wcslen(directory_path) == 2 && directory_path[1] == L':') {
        return true;
    }
    if (!CreateDirectoryW(directory_path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    remember_directory(directory_path);
    return true;
}

bool create_directory_exclusive(const wchar_t *directory_path) {
    seed_directory_cache();
    if (!CreateDirectoryW(directory_path, nullptr)) {
        return false;
    }
    remember_directory(directory_path);
    return true;
}

// The last separator before end, at an index of 1 or more (the first unit is
// never taken as one), or 0 when there is none.
static size_t separator_before(const wchar_t *path, size_t end) {
    while (end > 1 && path[end - 1] != L'\\') {
        end--;
    }
    return end > 1 ? end - 1 : 0;
}

// A missing chain is attempted deepest first and climbed only on failure,
// then made from the highest missing level down. No recursion: a chain may
// be thousands of levels deep.
bool create_containing_directories(const wchar_t *file_path) {
    wchar_t directory[wide_path_capacity] = {};
    copy_wide_bounded(directory, file_path, wide_path_capacity);
    const size_t end = separator_before(directory, wcslen(directory));
    if (end == 0) {
        return true;
    }
    directory[end] = L'\0';
    if (create_directory_cached(directory)) {
        return true;
    }
    // Cut at each higher separator until a level exists or can be made.
    size_t top = end;
    for (size_t up; (up = separator_before(directory, top)) != 0;) {
        directory[up] = L'\0';
        top = up;
        if (create_directory_cached(directory)) {
            break;
        }
    }
    // Joined again one level at a time; the deepest level's result is the
    // answer, as a level that failed to be made shows there.
    for (size_t i = top; i < end; i++) {
        if (directory[i] == L'\0') {
            directory[i] = L'\\';
            create_directory_cached(directory);
        }
    }
    return create_directory_cached(directory);
}

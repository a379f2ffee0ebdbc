#include "launcher.h"

#include <wchar.h>

#include "../common/common.h"

UnpackDirectory unpack_directory;

// Replaces the path in the buffer (capacity at most wide_path_capacity) by its
// full path and zeroes the rest of the buffer. Aborts when the system cannot
// give the full path or it does not fit.
static void normalize_full_path(wchar_t *path, size_t capacity) {
    static wchar_t full_path[wide_path_capacity];
    static wchar_t plain_path[wide_path_capacity];
    DWORD length = GetFullPathNameW(path, static_cast<DWORD>(capacity), full_path, nullptr);
    if (length == 0 || length >= capacity) {
        launcher_abort();
    }
    // A TEMP given with a long-path or device prefix: the same place in the
    // form the clean-up deletes from, where that form names it exactly.
    copy_wide_bounded(plain_path, full_path, wide_path_capacity);
    if (remove_long_path_prefix(plain_path)) {
        static wchar_t check_path[wide_path_capacity];
        const DWORD plain_length =
            GetFullPathNameW(plain_path, static_cast<DWORD>(capacity), check_path, nullptr);
        if (plain_length != 0 && plain_length < capacity && wcscmp(check_path, plain_path) == 0) {
            copy_wide_bounded(full_path, plain_path, wide_path_capacity);
            length = plain_length;
        }
    }
    copy_wide_bounded(path, full_path, capacity);
    // Clearing the rest removes what a longer expansion left behind.
    wmemset(path + length + 1, L'\0', capacity - length - 1);
}

void set_unpack_directory(const wchar_t *path) {
    copy_wide_bounded(unpack_directory.path, path, wide_path_capacity);
    normalize_full_path(unpack_directory.path, wide_path_capacity);
    // The unpack directory lies directly in the temp folder.
    const wchar_t *last = wcsrchr(unpack_directory.path, L'\\');
    unpack_directory.name = last != nullptr ? last + 1 : unpack_directory.path;
    const size_t folder_length = static_cast<size_t>(unpack_directory.name - unpack_directory.path);
    wmemcpy(unpack_directory.temp_folder, unpack_directory.path, folder_length);
    unpack_directory.temp_folder[folder_length] = L'\0';
}

#include "launcher.h"

#include <wchar.h>

#include "../common/common.h"

wchar_t unpack_directory[wide_path_capacity];

void normalize_full_path(wchar_t *path, size_t capacity) {
    static wchar_t full_path[wide_path_capacity];
    const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(capacity), full_path, nullptr);
    if (length == 0 || length >= capacity) {
        launcher_abort();
    }
    copy_wide_bounded(path, full_path, capacity);
    // Clearing the rest removes what a longer expansion left behind.
    wmemset(path + length + 1, L'\0', capacity - length - 1);
}

const wchar_t *unpack_directory_name() {
    // The unpack directory lies directly in the temp folder.
    const wchar_t *last = wcsrchr(unpack_directory, L'\\');
    return last != nullptr ? last + 1 : unpack_directory;
}

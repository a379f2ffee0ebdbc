#include "paths.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "../common/common.h"

static wchar_t binary_path_cache[binary_path_capacity];
static wchar_t resolved_binary_path_cache[binary_path_capacity];

const wchar_t *get_binary_path(bool resolved) {
    wchar_t *cache = resolved ? resolved_binary_path_cache : binary_path_cache;
    if (cache[0] != L'\0') {
        return cache;
    }
    // On failure the cache stays empty and the next request tries again. A
    // path that does not fit comes back cut to the capacity, and is a failure
    // too.
    const DWORD length = GetModuleFileNameW(nullptr, cache, binary_path_capacity);
    if (length == 0 || length >= binary_path_capacity) {
        cache[0] = L'\0';
        return cache;
    }
    if (resolved) {
        resolve_final_path(cache, binary_path_capacity);
        shorten_directory_part(cache, binary_path_capacity);
    }
    return cache;
}

static bool starts_with(const wchar_t *text, const wchar_t *prefix) {
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

bool remove_long_path_prefix(wchar_t *path) {
    if (!starts_with(path, L"\\\\?\\") && !starts_with(path, L"\\\\.\\")) {
        return false;
    }
    if (path[4] != L'\0' && path[5] == L':' && path[6] == L'\\') {
        wmemmove(path, path + 4, wcslen(path + 4) + 1);
        return true;
    }
    if (_wcsnicmp(path + 4, L"UNC\\", 4) == 0) {
        // "\\?\UNC\" becomes the UNC form's own leading "\\".
        wmemmove(path + 2, path + 8, wcslen(path + 8) + 1);
        return true;
    }
    return false;
}

using GetFinalPathNameByHandleWFunction = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD, DWORD);

void resolve_final_path(wchar_t *path, size_t capacity) {
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    // Looked up by name: older systems lack it, and the path then stays as
    // the caller gave it.
    auto get_final_path =
        reinterpret_cast<GetFinalPathNameByHandleWFunction>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW")));
    DWORD answer = 0;
    if (get_final_path != nullptr) {
        answer = get_final_path(file, path, static_cast<DWORD>(capacity),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    CloseHandle(file);
    if (answer >= capacity) {
        launcher_abort();
    }

    remove_long_path_prefix(path);
}

void shorten_directory_part(wchar_t *path, size_t capacity) {
    wchar_t *file_name = nullptr;
    if (wchar_t *last = wcsrchr(path, L'\\')) {
        *last = L'\0';
        file_name = _wcsdup(last + 1);
        if (file_name == nullptr) {
            launcher_abort();
        }
    }

    const DWORD needed = GetShortPathNameW(path, nullptr, 0);
    if (needed != 0) {
        wchar_t *short_form = static_cast<wchar_t *>(malloc((needed + 1) * sizeof(wchar_t)));
        if (short_form == nullptr) {
            launcher_abort();
        }
        const DWORD length = GetShortPathNameW(path, short_form, needed);
        if (length > needed) {
            launcher_abort();
        }
        // A directory gone between the two calls keeps its long form.
        if (length != 0) {
            copy_wide_bounded(path, short_form, capacity);
        }
        free(short_form);
    }

    if (file_name != nullptr) {
        append_wide_bounded(path, L"\\", capacity);
        append_wide_bounded(path, file_name, capacity);
        free(file_name);
    }
}

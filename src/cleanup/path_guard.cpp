#include "cleanup.h"
#include "cleanup_internal.h"

#include <onefile/cache_format.h>
#include <onefile/run_names.h>
#include <wchar.h>

static const wchar_t name_prefix[] = L"" ONEFILE_RUN_NAME_PREFIX;
constexpr size_t name_prefix_length = onefile::run_name_prefix_units;
static const wchar_t random_alphabet[] = L"" ONEFILE_RANDOM_ALPHABET;

static bool is_digit(wchar_t unit) {
    return unit >= L'0' && unit <= L'9';
}

static bool is_random_unit(wchar_t unit) {
    return unit != L'\0' && wcschr(random_alphabet, unit) != nullptr;
}

// onefile_{PID}_{TIME_US}_{RANDOM}, nothing before or after it.
static bool has_unpack_directory_name(const wchar_t *name, size_t length) {
    if (length < name_prefix_length || wcsncmp(name, name_prefix, name_prefix_length) != 0) {
        return false;
    }
    size_t at = name_prefix_length;
    size_t digits = 0;
    while (at < length && is_digit(name[at])) {
        at++;
        digits++;
    }
    if (digits == 0 || digits > onefile::run_pid_digits_max || at == length || name[at++] != L'_') {
        return false;
    }
    for (size_t i = 0; i < onefile::run_time_us_digits; i++, at++) {
        if (at == length || !is_digit(name[at])) {
            return false;
        }
    }
    if (at == length || name[at++] != L'_') {
        return false;
    }
    for (size_t i = 0; i < onefile::run_random_units; i++, at++) {
        if (at == length || !is_random_unit(name[at])) {
            return false;
        }
    }
    return at == length;
}

static bool is_lower_hex_digit(wchar_t unit) {
    return is_digit(unit) || (unit >= L'a' && unit <= L'f');
}

static const wchar_t aside_suffix[] = L"" ONEFILE_CACHE_ASIDE_SUFFIX;
constexpr size_t aside_length = sizeof aside_suffix / sizeof aside_suffix[0] - 1;

static bool ends_in_aside_suffix(const wchar_t *name, size_t length) {
    return length > aside_length &&
           wcsncmp(name + length - aside_length, aside_suffix, aside_length) == 0;
}

bool has_aside_suffix(const wchar_t *path) {
    return ends_in_aside_suffix(path, wcslen(path));
}

// The unpack directory's name form, or that form set aside for deletion.
static bool has_unpack_directory_or_aside_name(const wchar_t *name, size_t length) {
    return has_unpack_directory_name(name, length) ||
           (ends_in_aside_suffix(name, length) &&
            has_unpack_directory_name(name, length - aside_length));
}

// An entry's sibling below a cache folder: the entry's name, a dot, and the
// unpack directory's name form, set aside or not.
static bool has_cache_sibling_name(const wchar_t *name, size_t length) {
    const size_t at = cache_entry_name_units + 1;
    if (length <= at || name[cache_entry_name_units] != L'.') {
        return false;
    }
    for (size_t i = 0; i < cache_entry_name_units; i++) {
        if (!is_lower_hex_digit(name[i])) {
            return false;
        }
    }
    return has_unpack_directory_or_aside_name(name + at, length - at);
}

static bool is_drive_letter(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

// Where the components below the root of an absolute path begin: after "C:\",
// or after "\\server\share\". Zero for every other form, relative, rooted on
// the current drive ("\dir"), drive-relative ("C:dir") or already prefixed
// ("\\?\", "\\.\").
static size_t components_start(const wchar_t *path) {
    if (is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\') {
        return 3;
    }
    if (path[0] != L'\\' || path[1] != L'\\' || path[2] == L'?' || path[2] == L'.') {
        return 0;
    }
    // The server and the share: two components that are not deleted from.
    size_t at = 2;
    for (int part = 0; part < 2; part++) {
        const size_t start = at;
        while (path[at] != L'\0' && path[at] != L'\\' && path[at] != L'/') {
            at++;
        }
        if (at == start || path[at] != L'\\') {
            return 0;
        }
        at++;
    }
    return at;
}

// Every component from start on is a plain name: not empty, not "." or "..",
// no forward slash. Gives where the last one begins.
static bool has_plain_components(const wchar_t *path, size_t start, size_t &last) {
    size_t at = start;
    for (;;) {
        const size_t begin = at;
        while (path[at] != L'\0' && path[at] != L'\\') {
            if (path[at] == L'/') {
                return false;
            }
            at++;
        }
        const size_t length = at - begin;
        if (length == 0 || (path[begin] == L'.' && length == 1) ||
            (path[begin] == L'.' && path[begin + 1] == L'.' && length == 2)) {
            return false;
        }
        if (path[at] == L'\0') {
            last = begin;
            return true;
        }
        at++;
    }
}

bool is_unpack_directory_path(const wchar_t *path) {
    const size_t length = wcsnlen(path, unpack_tree_path_capacity);
    if (length == unpack_tree_path_capacity) {
        return false;
    }
    const size_t start = components_start(path);
    size_t last = 0;
    if (start == 0 || !has_plain_components(path, start, last) ||
        !(has_unpack_directory_or_aside_name(path + last, length - last) ||
          has_cache_sibling_name(path + last, length - last))) {
        return false;
    }
    // What the system takes the path to mean must be the path itself: no
    // trailing dots or blanks, no device names, nothing it would rewrite.
    wchar_t full_path[unpack_tree_path_capacity];
    const DWORD full_length = GetFullPathNameW(path, unpack_tree_path_capacity, full_path, nullptr);
    return full_length == length && wcscmp(full_path, path) == 0;
}

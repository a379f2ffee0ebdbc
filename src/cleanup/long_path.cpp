/*
 * Rewrites a drive or share path into the extended-length form and copies other paths unchanged;
 * false means the result does not fit long_path_capacity units.
 */
#include <wchar.h>

#include "cleanup_internal.h"

static bool append(wchar_t *output, size_t &length, const wchar_t *text) {
    const size_t count = wcslen(text);
    // A count equal to the room left is refused too, since the terminator needs a unit.
    if (count >= long_path_capacity - length) {
        return false;
    }
    wmemcpy(output + length, text, count + 1);
    length += count;
    return true;
}

bool make_long_path(wchar_t *output, const wchar_t *path) {
    size_t length = 0;
    output[0] = L'\0';
    if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') {
        return append(output, length, L"\\\\?\\") && append(output, length, path);
    }
    if (path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
        // \\server\share\x becomes \\?\UNC\server\share\x.
        return append(output, length, L"\\\\?\\UNC\\") && append(output, length, path + 2);
    }
    return append(output, length, path);
}

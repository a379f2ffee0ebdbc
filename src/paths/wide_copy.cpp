#include "paths.h"

#include <wchar.h>

#include "../common/common.h"

void copy_wide_bounded(wchar_t *destination, const wchar_t *source, size_t capacity) {
    size_t length = 0;
    // Forward, one unit at a time, so that a source later in the same buffer
    // is read before it is overwritten.
    for (; source[length] != L'\0'; length++) {
        if (length + 1 >= capacity) {
            launcher_abort();
        }
        destination[length] = source[length];
    }
    if (capacity == 0) {
        launcher_abort();
    }
    destination[length] = L'\0';
}

void append_wide_bounded(wchar_t *destination, const wchar_t *source, size_t capacity) {
    size_t length = wcslen(destination);
    if (length >= capacity) {
        launcher_abort();
    }
    copy_wide_bounded(destination + length, source, capacity - length);
}

/*
 * Reads, sets and removes environment variables under narrow names, each first widened into a
 * stack buffer. Reads pass through one static buffer, so get_env_value must not run on two threads
 * at once.
 */
#include "common.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The longest variable name the launcher uses, with room to spare.
constexpr size_t env_name_capacity = 40;

static wchar_t env_value_buffer[env_value_capacity];

wchar_t widen_character(char character) {
    const char text[2] = {character, '\0'};
    wchar_t wide[2];
    // The count leaves out the terminator: a lone lead byte gives an error and '\0' gives 0, and
    // both abort.
    if (mbstowcs(wide, text, 2) != 1) {
        launcher_abort();
    }
    return wide[0];
}

void widen_narrow_text(wchar_t *output, size_t capacity, const char *text) {
    size_t length = 0;
    for (; text[length] != '\0'; length++) {
        // Room for this character and the terminator: with a capacity of 40, the 39th character
        // (length 38) still passes and a 40th aborts.
        if (capacity - length < 2) {
            launcher_abort();
        }
        output[length] = widen_character(text[length]);
    }
    output[length] = L'\0';
}

static void widen_name(wchar_t (&wide)[env_name_capacity], const char *name) {
    if (strlen(name) >= env_name_capacity) {
        launcher_abort();
    }
    widen_narrow_text(wide, env_name_capacity, name);
}

wchar_t *get_env_value(const char *name) {
    wchar_t wide_name[env_name_capacity];
    widen_name(wide_name, name);
    // 0 means absent or empty; anything from the capacity on means the value
    // did not fit.
    DWORD length = GetEnvironmentVariableW(wide_name, env_value_buffer, env_value_capacity);
    if (length == 0 || length >= env_value_capacity) {
        return nullptr;
    }
    return _wcsdup(env_value_buffer);
}

void set_env_value(const char *name, const wchar_t *value) {
    wchar_t wide_name[env_name_capacity];
    widen_name(wide_name, name);
    SetEnvironmentVariableW(wide_name, value);
}

void unset_env_value(const char *name) {
    wchar_t wide_name[env_name_capacity];
    widen_name(wide_name, name);
    // A null value removes the variable.
    SetEnvironmentVariableW(wide_name, nullptr);
}

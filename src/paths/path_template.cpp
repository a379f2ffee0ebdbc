#include "paths.h"

#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>
#include <windows.h>

#include "../common/common.h"
#include "../common/system_library.h"
#include <onefile/run_names.h>

// A field's name, terminator included; the longest known name has 15 units.
constexpr size_t field_name_capacity = 1024;

// The characters of a {RANDOM} value and its terminator.
constexpr size_t random_value_capacity = onefile::run_random_units + 1;

static const wchar_t random_alphabet[] = L"" ONEFILE_RANDOM_ALPHABET;

// Placeholder values go in with append_wide_bounded, which aborts where a
// literal would only fail: they come from the system and the environment, not
// from the template, and are never cut.

static void append_narrow_text(wchar_t *output, size_t capacity, const char *text) {
    const size_t length = wcslen(output);
    widen_narrow_text(output + length, capacity - length, text);
}

// The shell is loaded only by a start whose template names one of the
// user's folders: under Wine it costs a start about 30 ms.
static bool append_shell_folder(wchar_t *output, size_t capacity, int folder) {
    wchar_t path[MAX_PATH];
    const GetFolderPathFunction get_folder_path = shell_folder_path_function();
    if (get_folder_path == nullptr ||
        get_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return false;
    }
    append_wide_bounded(output, path, capacity);
    return true;
}

// Where the environment names the user's folders for a guess; the shell
// reads the same folders from the user's profile.
static const char profile_variable[] = "USERPROFILE";
static const char local_app_data_variable[] = "LOCALAPPDATA";

static bool append_environment_folder(wchar_t *output, size_t capacity, const char *variable) {
    const wchar_t *folder = get_env_value(variable);
    if (folder == nullptr) {
        return false;
    }
    append_wide_bounded(output, folder, capacity);
    return true;
}

static void remove_trailing_backslashes(wchar_t *output) {
    size_t length = wcslen(output);
    while (length > 0 && output[length - 1] == L'\\') {
        output[--length] = L'\0';
    }
}

// The {RANDOM} value drawn from a seed, into output.
static void format_random_value(uint32_t seed, wchar_t (&output)[random_value_capacity]) {
    unsigned char bytes[9] = {};
    uint32_t x = seed;
    for (int i = 0; i < 8; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<unsigned char>(x);
    }
    // Base64 without padding: two full groups of three bytes and one of two.
    // bytes[8] stays zero so that the last group reads as three bytes.
    size_t out = 0;
    for (int i = 0; i < 9; i += 3) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        const int characters = i < 6 ? 4 : 3;
        for (int c = 0; c < characters; c++) {
            output[out++] = random_alphabet[(group >> (18 - 6 * c)) & 63];
        }
    }
    output[out] = L'\0';
}

static void draw_random(wchar_t (&value)[random_value_capacity]) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const uint64_t count = static_cast<uint64_t>(counter.QuadPart);
    const uint64_t address = reinterpret_cast<uintptr_t>(&counter);
    uint32_t seed = static_cast<uint32_t>(count) ^ static_cast<uint32_t>(count >> 32) ^
                    GetCurrentProcessId() ^ static_cast<uint32_t>(address) ^
                    static_cast<uint32_t>(address >> 32);
    if (seed == 0) {
        seed = 1;
    }
    format_random_value(seed, value);
}

static uint64_t read_system_time() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Longest drawn value: 20 digits of a 64-bit count and the terminator.
constexpr size_t drawn_value_capacity = 32;

enum class RunValue { random, time_us, time };

// Places the stored value of a run identity placeholder, drawing and storing
// it first when the environment has none.
static void append_run_value(wchar_t *output, size_t capacity, RunValue which) {
    static const char *const variables[] = {ONEFILE_ENV_RANDOM, ONEFILE_ENV_TIME_US,
                                            ONEFILE_ENV_START};
    const char *variable = variables[static_cast<int>(which)];
    if (const wchar_t *stored = get_env_value(variable)) {
        append_wide_bounded(output, stored, capacity);
        return;
    }
    wchar_t value[drawn_value_capacity];
    switch (which) {
    case RunValue::random: {
        wchar_t random[random_value_capacity];
        draw_random(random);
        copy_wide_bounded(value, random, drawn_value_capacity);
        break;
    }
    case RunValue::time_us:
        swprintf(value, drawn_value_capacity, L"%06ld",
                 static_cast<long>(read_system_time() / 10 % 1000000));
        break;
    case RunValue::time:
        swprintf(value, drawn_value_capacity, L"%lld", static_cast<long long>(read_system_time()));
        break;
    }
    set_env_value(variable, value);
    append_wide_bounded(output, value, capacity);
}

// The temporary folder as a full path, resolved once per run and stored: a
// relative TEMP would name another folder once the application changes its
// current directory, and a relaunch would not find the run's directory.
static bool append_temp_folder(wchar_t *output, size_t capacity) {
    const wchar_t *folder = get_env_value(ONEFILE_ENV_TEMP);
    if (folder == nullptr) {
        // A temporary folder the system cannot give fails the expansion:
        // going on without it would unpack at the root of the current drive.
        static wchar_t given[wide_path_capacity];
        static wchar_t full[wide_path_capacity];
        const DWORD answer = GetTempPathW(wide_path_capacity, given);
        const DWORD length = answer == 0 || answer >= wide_path_capacity
                                 ? 0
                                 : GetFullPathNameW(given, wide_path_capacity, full, nullptr);
        if (length == 0 || length >= wide_path_capacity) {
            return false;
        }
        remove_trailing_backslashes(full);
        set_env_value(ONEFILE_ENV_TEMP, full);
        folder = full;
    }
    if (wcslen(output) + wcslen(folder) >= capacity) {
        return false;
    }
    append_wide_bounded(output, folder, capacity);
    return true;
}

static void append_pid(wchar_t *output, size_t capacity) {
    if (const wchar_t *parent = get_env_value(ONEFILE_ENV_PARENT)) {
        for (const wchar_t *unit = parent; *unit != L'\0'; unit++) {
            if (!iswdigit(*unit)) {
                launcher_abort();
            }
        }
        append_wide_bounded(output, parent, capacity);
        return;
    }
    char text[32];
    snprintf(text, sizeof text, "%ld", static_cast<long>(GetCurrentProcessId()));
    append_narrow_text(output, capacity, text);
}

static void append_program(wchar_t *output, size_t capacity) {
    if (__argc < 1 || __wargv == nullptr || __wargv[0] == nullptr) {
        launcher_abort();
    }
    append_wide_bounded(output, __wargv[0], capacity);
}

// {PROGRAM_BASE} and {PROGRAM_DIR}: argument 0, then cut. The nested expansion
// writes at the output's end, so the cut applies to argument 0 alone.
static bool append_program_part(wchar_t *output, size_t capacity, bool directory) {
    const size_t length = wcslen(output);
    wchar_t *part = output + length;
    if (!expand_path_template(part, L"{PROGRAM}", capacity - length)) {
        return false;
    }
    const size_t part_length = wcslen(part);
    if (directory) {
        if (wchar_t *last = wcsrchr(part, L'\\')) {
            *last = L'\0';
        }
    } else if (part_length >= 4 && _wcsicmp(part + part_length - 4, L".exe") == 0) {
        part[part_length - 4] = L'\0';
    }
    return true;
}

// Places the value of the field called name; false for an unknown name or a
// failed shell folder lookup. A guess takes the user's folders from the
// environment.
static bool append_placeholder(wchar_t *output, size_t capacity, const wchar_t *name, bool guess) {
    static const wchar_t *const names[] = {
        L"" ONEFILE_FIELD_TEMP,         L"" ONEFILE_FIELD_PROGRAM,
        L"" ONEFILE_FIELD_PROGRAM_BASE, L"" ONEFILE_FIELD_PROGRAM_DIR,
        L"" ONEFILE_FIELD_PID,          L"" ONEFILE_FIELD_HOME,
        L"" ONEFILE_FIELD_CACHE_DIR,    L"" ONEFILE_FIELD_COMPANY,
        L"" ONEFILE_FIELD_PRODUCT,      L"" ONEFILE_FIELD_VERSION,
        L"" ONEFILE_FIELD_FILE_VERSION, L"" ONEFILE_FIELD_PRODUCT_VERSION,
        L"" ONEFILE_FIELD_RANDOM,       L"" ONEFILE_FIELD_TIME_US,
        L"" ONEFILE_FIELD_TIME};
    size_t index = 0;
    const size_t count = sizeof names / sizeof names[0];
    while (index < count && _wcsicmp(name, names[index]) != 0) {
        index++;
    }
    switch (index) {
    case 0:
        return append_temp_folder(output, capacity);
    case 1:
        append_program(output, capacity);
        return true;
    case 2:
        return append_program_part(output, capacity, false);
    case 3:
        return append_program_part(output, capacity, true);
    case 4:
        append_pid(output, capacity);
        return true;
    case 5:
    case 6:
        if (guess ? !append_environment_folder(
                        output, capacity, index == 5 ? profile_variable : local_app_data_variable)
                  : !append_shell_folder(output, capacity,
                                         index == 5 ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA)) {
            return false;
        }
        remove_trailing_backslashes(output);
        return true;
    case 7:
        append_wide_bounded(output, onefile::build_text(ONEFILE_BUILD_VALUES.company_name),
                            capacity);
        return true;
    case 8:
        append_wide_bounded(output, onefile::build_text(ONEFILE_BUILD_VALUES.product_name),
                            capacity);
        return true;
    case 9:
    case 10:
    case 11:
        append_wide_bounded(output, onefile::build_text(ONEFILE_BUILD_VALUES.version_text),
                            capacity);
        return true;
    case 12:
        append_run_value(output, capacity, RunValue::random);
        return true;
    case 13:
        append_run_value(output, capacity, RunValue::time_us);
        return true;
    case 14:
        append_run_value(output, capacity, RunValue::time);
        return true;
    default:
        return false;
    }
}

static bool expand(wchar_t *output, const wchar_t *path_template, size_t capacity, bool guess) {
    output[0] = L'\0';
    size_t length = 0;
    wchar_t name[field_name_capacity];
    size_t name_length = 0;
    bool field_open = false;
    // A name too long for its buffer matches no placeholder.
    bool name_too_long = false;

    for (const wchar_t *unit = path_template; *unit != L'\0'; unit++) {
        if (*unit == L'{') {
            field_open = true;
            name_length = 0;
            name_too_long = false;
        } else if (*unit == L'}' && field_open) {
            field_open = false;
            name[name_length] = L'\0';
            if (name_too_long || !append_placeholder(output, capacity, name, guess)) {
                return false;
            }
            length = wcslen(output);
        } else if (field_open) {
            if (name_length + 1 < field_name_capacity) {
                name[name_length++] = *unit;
            } else {
                name_too_long = true;
            }
        } else {
            // A literal, also a "}" outside any field.
            if (capacity - length < 2) {
                return false;
            }
            output[length++] = *unit;
            output[length] = L'\0';
        }
    }
    return true;
}

bool expand_path_template(wchar_t *output, const wchar_t *path_template, size_t capacity) {
    return expand(output, path_template, capacity, false);
}

bool guess_path_template(wchar_t *output, const wchar_t *path_template, size_t capacity) {
    return expand(output, path_template, capacity, true);
}

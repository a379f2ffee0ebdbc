#include <atomic>

#include "../common/process_liveness.h"
#include "cleanup.h"
#include "cleanup_internal.h"
#include <onefile/run_names.h>

// Only the sweep's thread uses these.
static wchar_t search_pattern[long_path_capacity];
static wchar_t candidate_path[unpack_tree_path_capacity];

// Copies text behind the first length units of output; false when it would
// not fit in capacity units with the terminator.
static bool place_text(wchar_t *output, size_t capacity, size_t length, const wchar_t *text) {
    for (;; length++, text++) {
        if (length == capacity) {
            return false;
        }
        output[length] = *text;
        if (*text == L'\0') {
            return true;
        }
    }
}

static size_t text_length(const wchar_t *text) {
    size_t length = 0;
    while (text[length] != L'\0') {
        length++;
    }
    return length;
}

// The process ID in a name of the unpack directory's form, which has only
// digits from its prefix up to the next "_". False when it is outside the
// range of process IDs, so that no process can have it.
static bool name_process_id(const wchar_t *name, DWORD &process_id) {
    unsigned long long value = 0;
    for (const wchar_t *digit = name + onefile::run_name_prefix_units; *digit != L'_'; digit++) {
        value = value * 10 + static_cast<unsigned>(*digit - L'0');
        if (value > MAXDWORD) {
            return false;
        }
    }
    process_id = static_cast<DWORD>(value);
    return true;
}

void sweep_abandoned_directories(const wchar_t *temp_folder, const std::atomic<bool> &stop) {
    size_t folder_length = text_length(temp_folder);
    if (!place_text(candidate_path, unpack_tree_path_capacity, 0, temp_folder) ||
        folder_length == 0) {
        return;
    }
    if (candidate_path[folder_length - 1] != L'\\') {
        if (!place_text(candidate_path, unpack_tree_path_capacity, folder_length, L"\\")) {
            return;
        }
        folder_length++;
    }
    if (!make_long_path(search_pattern, candidate_path) ||
        !place_text(search_pattern, long_path_capacity, text_length(search_pattern),
                    L"" ONEFILE_RUN_NAME_PREFIX "*")) {
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(search_pattern, FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // A link is never followed, nor deleted: whatever it names is not
        // this launcher's.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !place_text(candidate_path, unpack_tree_path_capacity, folder_length,
                        found.cFileName) ||
            !is_unpack_directory_path(candidate_path)) {
            continue;
        }
        DWORD process_id;
        if (stop.load() || !name_process_id(found.cFileName, process_id) ||
            process_may_be_running(process_id) || is_directory_held(candidate_path)) {
            continue;
        }
        delete_unpack_directory_unless_stopped(candidate_path, stop);
    } while (!stop.load() && FindNextFileW(search, &found));
    FindClose(search);
}

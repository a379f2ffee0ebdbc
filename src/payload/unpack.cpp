#include "payload.h"

#include <atomic>
#include <wchar.h>
#include <windows.h>

#include <onefile/entry_names.h>

#include "../common/common.h"
#include "../paths/paths.h"
#include "reader_internal.h"
#include "writers_internal.h"

// The longest name and its terminator.
constexpr size_t name_capacity = onefile::max_name_units + 1;

static wchar_t name_buffer[name_capacity];
static wchar_t target_path[wide_path_capacity];
static wchar_t main_library_path[wide_path_capacity];
static std::atomic<bool> unpack_directory_created{false};
bool is_unpack_directory_created() {
    return unpack_directory_created.load();
}

// Reads a name one unit at a time, up to its zero unit. Returns false at the
// end marker.
static bool read_name() {
    uint16_t unit;
    read_payload(&unit, sizeof unit);
    if (unit == 0) {
        return false;
    }
    size_t length = 0;
    while (unit != 0) {
        // The packer never writes longer names; one that is longer cannot be
        // a valid payload.
        if (length + 1 >= name_capacity) {
            exit_with_bad_data();
        }
        name_buffer[length++] = static_cast<wchar_t>(unit);
        read_payload(&unit, sizeof unit);
    }
    name_buffer[length] = L'\0';
    // The packer never writes a name that could leave the unpack directory
    // or that Windows would read as another file; one that does cannot be a
    // valid payload.
    if (onefile::name_fault(name_buffer, length) != onefile::NameFault::none) {
        exit_with_bad_data();
    }
    return true;
}

const wchar_t *unpacked_main_path() {
    return main_library_path;
}

const wchar_t *unpack_payload(const wchar_t *unpack_directory, bool stop_at_main_library) {
    bool first_record = true;
    for (;;) {
        // An interrupt stops unpacking between files, so that the clean-up
        // deletes a tree that no longer grows.
        stop_unpacking_if_interrupted();
        if (!read_name()) {
            break;
        }
        target_path[0] = L'\0';
        if (unpack_directory[0] != L'\0') {
            copy_wide_bounded(target_path, unpack_directory, wide_path_capacity);
        }
        append_wide_bounded(target_path, L"\\", wide_path_capacity);
        append_wide_bounded(target_path, name_buffer, wide_path_capacity);

        if (first_record) {
            first_record = false;
            copy_wide_bounded(main_library_path, target_path, wide_path_capacity);
            if (stop_at_main_library) {
                return main_library_path;
            }
            // The unpack directory must be ours alone: one that someone made
            // before us could hold files we would then load.
            create_containing_directories(unpack_directory);
            if (!create_directory_exclusive(unpack_directory)) {
                exit_with_open_failure(target_path);
            }
            unpack_directory_created.store(true);
            start_writers();
        }

        uint64_t size;
        read_payload(&size, sizeof size);
        queue_file(target_path, name_buffer, size);
    }
    if (stop_at_main_library) {
        // No record at all: there is no main library, and loading the empty
        // path fails with the load error.
        return main_library_path;
    }
    // Damage anywhere in the frame is found before the files count as
    // written, and no writer is still busy when the application starts.
    finish_payload();
    finish_writers();
    return nullptr;
}

#include "payload.h"

#include <atomic>
#include <wchar.h>
#include <windows.h>

#include <onefile/entry_names.h>

#include "../common/common.h"
#include "../paths/paths.h"
#include "reader_internal.h"

// The longest name and its terminator.
constexpr size_t name_capacity = onefile::max_name_units + 1;
constexpr size_t copy_buffer_size = 32 * 1024;

static wchar_t name_buffer[name_capacity];
static unsigned char copy_buffer[copy_buffer_size];
static wchar_t target_path[wide_path_capacity];
static wchar_t main_library_path[wide_path_capacity];
static std::atomic<bool> unpack_directory_created{false};
static std::atomic<uint64_t> content_bytes_written{0};

uint64_t unpacked_bytes() {
    return content_bytes_written.load(std::memory_order_relaxed);
}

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
            exit_with_message(message_bad_data);
        }
        name_buffer[length++] = static_cast<wchar_t>(unit);
        read_payload(&unit, sizeof unit);
    }
    name_buffer[length] = L'\0';
    // The packer never writes a name that could leave the unpack directory
    // or that Windows would read as another file; one that does cannot be a
    // valid payload.
    if (onefile::name_fault(name_buffer, length) != onefile::NameFault::none) {
        exit_with_message(message_bad_data);
    }
    return true;
}

// The file being written, or null; closed by an error exit that deletes the
// tree it lies in.
static HANDLE unpacking_file;

void close_unpacking_file() {
    if (unpacking_file != nullptr) {
        CloseHandle(unpacking_file);
        unpacking_file = nullptr;
    }
}

static void write_content(HANDLE file, uint64_t size) {
    while (size > 0) {
        const DWORD chunk = size < copy_buffer_size ? static_cast<DWORD>(size) : copy_buffer_size;
        read_payload(copy_buffer, chunk);
        DWORD written;
        if (!WriteFile(file, copy_buffer, chunk, &written, nullptr)) {
            exit_with_system_error(message_write_failed, GetLastError());
        }
        content_bytes_written.fetch_add(chunk, std::memory_order_relaxed);
        size -= chunk;
    }
}

const wchar_t *unpacked_main_path() {
    return main_library_path;
}

const wchar_t *unpack_payload(const wchar_t *unpack_directory, bool stop_at_main_library) {
    for (;;) {
        // An interrupt stops unpacking between files, so that the clean-up
        // deletes a tree that no longer grows.
        stop_if_interrupted();
        if (!read_name()) {
            break;
        }
        target_path[0] = L'\0';
        if (unpack_directory[0] != L'\0') {
            copy_wide_bounded(target_path, unpack_directory, wide_path_capacity);
        }
        append_wide_bounded(target_path, L"\\", wide_path_capacity);
        append_wide_bounded(target_path, name_buffer, wide_path_capacity);

        if (main_library_path[0] == L'\0') {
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
        }

        uint64_t size;
        read_payload(&size, sizeof size);
        create_containing_directories(target_path);
        HANDLE file = CreateFileW(target_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            exit_with_open_failure(target_path);
        }
        unpacking_file = file;
        write_content(file, size);
        close_unpacking_file();
    }
    if (stop_at_main_library) {
        // No record at all: there is no main library, and loading the empty
        // path fails with the load error.
        return main_library_path;
    }
    finish_payload();
    return nullptr;
}

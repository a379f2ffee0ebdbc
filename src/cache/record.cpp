#include "cache.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "../common/common.h"
#include "cache_internal.h"

// A name of at most 1023 units and its terminator, as in the payload stream.
constexpr size_t name_capacity = 1024;
constexpr size_t compare_chunk_size = 32 * 1024;
// Each file may end in a partly used cluster of a volume's usual 4 KiB.
constexpr uint64_t cluster_slack_bytes = 4096;

static const unsigned char *record_bytes;
static uint64_t record_length;
// Where the template and the files begin, behind the company and product.
static uint64_t template_offset;
static uint64_t files_offset;

static wchar_t identity_text[identity_text_capacity];
static wchar_t main_library_name[name_capacity];
static wchar_t record_path[wide_path_capacity];
static wchar_t list_pattern[wide_path_capacity];
static wchar_t walk_name[name_capacity];
static unsigned char compare_buffer[compare_chunk_size];

void set_cache_source(const unsigned char *record, uint64_t length) {
    record_bytes = record;
    record_length = length;
    template_offset = 0;
    files_offset = 0;
    main_library_name[0] = L'\0';
}

bool is_cache_mode() {
    return record_length != 0;
}

void join_path(wchar_t *output, const wchar_t *directory, const wchar_t *name) {
    copy_wide_bounded(output, directory, wide_path_capacity);
    append_wide_bounded(output, L"\\", wide_path_capacity);
    append_wide_bounded(output, name, wide_path_capacity);
}

static wchar_t unit_at(uint64_t offset) {
    uint16_t unit;
    memcpy(&unit, record_bytes + offset, sizeof unit);
    return static_cast<wchar_t>(unit);
}

// The next file of the embedded record from offset on, into walk_name and
// size. False at the end marker. The record comes from onefile-pack: one
// that breaks its own format is an internal failure.
static bool next_file(uint64_t &offset, uint64_t &size) {
    if (offset + 2 > record_length) {
        launcher_abort();
    }
    size_t length = 0;
    for (wchar_t unit; (unit = unit_at(offset)) != L'\0'; offset += 2) {
        if (length + 1 >= name_capacity || offset + 4 > record_length) {
            launcher_abort();
        }
        walk_name[length++] = unit;
    }
    offset += 2;
    walk_name[length] = L'\0';
    if (length == 0) {
        return false;
    }
    if (offset + sizeof size > record_length) {
        launcher_abort();
    }
    memcpy(&size, record_bytes + offset, sizeof size);
    offset += sizeof size;
    return true;
}

// The offset behind the zero unit of the text at offset.
static uint64_t skip_text(uint64_t offset) {
    while (unit_at(offset) != L'\0') {
        offset += 2;
        if (offset + 2 > record_length) {
            launcher_abort();
        }
    }
    return offset + 2;
}

// Reads the header once: the identity and where the texts and the files
// begin.
static void read_header() {
    if (files_offset != 0) {
        return;
    }
    if (record_length < cache_record_header_bytes + 2 ||
        memcmp(record_bytes, cache_record_magic, sizeof cache_record_magic) != 0) {
        launcher_abort();
    }
    for (size_t i = 0; i < cache_identity_units; i++) {
        identity_text[i] = unit_at(sizeof cache_record_magic + 2 * i);
    }
    template_offset = skip_text(skip_text(cache_record_header_bytes));
    files_offset = skip_text(template_offset);
}

const wchar_t *own_identity() {
    read_header();
    return identity_text;
}

const wchar_t *cache_template() {
    read_header();
    // Behind the 4-byte magic and whole units in a record that starts at a
    // multiple of 8 behind the blob: aligned as wide text must be.
    return reinterpret_cast<const wchar_t *>(record_bytes + template_offset);
}

const wchar_t *record_main_library_name() {
    if (main_library_name[0] == L'\0') {
        read_header();
        uint64_t offset = files_offset;
        uint64_t size;
        if (next_file(offset, size)) {
            copy_wide_bounded(main_library_name, walk_name, name_capacity);
        }
    }
    return main_library_name;
}

size_t record_longest_name_units() {
    read_header();
    size_t longest = wcslen(L"" ONEFILE_CACHE_RECORD_NAME);
    uint64_t offset = files_offset;
    for (uint64_t size; next_file(offset, size);) {
        const size_t length = wcslen(walk_name);
        longest = length > longest ? length : longest;
    }
    return longest;
}

uint64_t record_disk_bytes() {
    read_header();
    uint64_t total = record_length + cluster_slack_bytes;
    uint64_t offset = files_offset;
    for (uint64_t size; next_file(offset, size);) {
        total += size + cluster_slack_bytes;
    }
    return total;
}

static HANDLE open_record(const wchar_t *directory) {
    join_path(record_path, directory, L"" ONEFILE_CACHE_RECORD_NAME);
    return CreateFileW(record_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

static bool read_exactly(HANDLE file, void *buffer, DWORD count) {
    DWORD done;
    return ReadFile(file, buffer, count, &done, nullptr) && done == count;
}

static bool record_file_matches(const wchar_t *directory) {
    HANDLE file = open_record(directory);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size;
    bool same = GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) == record_length;
    for (uint64_t offset = 0; same && offset < record_length;) {
        const uint64_t rest = record_length - offset;
        const DWORD chunk =
            rest < compare_chunk_size ? static_cast<DWORD>(rest) : compare_chunk_size;
        same = read_exactly(file, compare_buffer, chunk) &&
               memcmp(compare_buffer, record_bytes + offset, chunk) == 0;
        offset += chunk;
    }
    CloseHandle(file);
    return same;
}

// The record's files by name, for checking an entry with one directory read
// per folder instead of one system call per file: an open-addressing table,
// built on the first check, twice as large as the files are many.
struct RecordedFile {
    // Within the record, which is aligned as wide text must be; null for an
    // empty slot.
    const wchar_t *name;
    size_t name_units;
    uint64_t size;
    // The check that last found the file in place.
    unsigned check;
};
static RecordedFile *recorded_files;
static size_t recorded_file_slots;
static unsigned check_count;

static uint32_t hash_units(uint32_t hash, const wchar_t *units, size_t count) {
    for (size_t i = 0; i < count; i++) {
        hash = (hash ^ static_cast<uint16_t>(units[i])) * 16777619u;
    }
    return hash;
}

static const uint32_t hash_seed = 2166136261u;
static const wchar_t separator = L'\\';

// The slot of folder\leaf (leaf alone for an empty folder), or of the empty
// slot where it would go.
static RecordedFile &slot_of(const wchar_t *folder, size_t folder_units, const wchar_t *leaf,
                             size_t leaf_units) {
    uint32_t hash = hash_units(hash_seed, folder, folder_units);
    if (folder_units != 0) {
        hash = hash_units(hash, &separator, 1);
    }
    hash = hash_units(hash, leaf, leaf_units);
    const size_t units = folder_units + (folder_units != 0 ? 1 : 0) + leaf_units;
    for (size_t i = hash & (recorded_file_slots - 1);; i = (i + 1) & (recorded_file_slots - 1)) {
        RecordedFile &file = recorded_files[i];
        if (file.name == nullptr ||
            (file.name_units == units && wmemcmp(file.name, folder, folder_units) == 0 &&
             (folder_units == 0 || file.name[folder_units] == separator) &&
             wmemcmp(file.name + units - leaf_units, leaf, leaf_units) == 0)) {
            return file;
        }
    }
}

// The folder part of a recorded name: the units before its last backslash.
static size_t folder_units_of(const wchar_t *name, size_t units) {
    while (units > 0 && name[units - 1] != separator) {
        units--;
    }
    return units > 0 ? units - 1 : 0;
}

static const wchar_t *record_name_at(uint64_t offset) {
    return reinterpret_cast<const wchar_t *>(record_bytes + offset);
}

// The slot of a recorded name, split at its last backslash.
static RecordedFile &recorded_slot(const wchar_t *name) {
    const size_t units = wcslen(name);
    const size_t folder_units = folder_units_of(name, units);
    const size_t leaf_start = folder_units + (folder_units != 0 ? 1 : 0);
    return slot_of(name, folder_units, name + leaf_start, units - leaf_start);
}

// False when the table cannot be had: the entry then counts as not matching.
static bool build_recorded_files() {
    if (recorded_files != nullptr) {
        return true;
    }
    size_t count = 0;
    uint64_t offset = files_offset;
    for (uint64_t size; next_file(offset, size);) {
        count++;
    }
    size_t slots = 2;
    while (slots < 2 * count) {
        slots *= 2;
    }
    recorded_files = static_cast<RecordedFile *>(calloc(slots, sizeof(RecordedFile)));
    if (recorded_files == nullptr) {
        return false;
    }
    recorded_file_slots = slots;
    offset = files_offset;
    for (uint64_t name_offset = offset, size; next_file(offset, size); name_offset = offset) {
        const wchar_t *name = record_name_at(name_offset);
        recorded_slot(name) = {name, wcslen(walk_name), size, 0};
    }
    return true;
}

// Reads one folder of the entry (folder_units of a recorded name, none for
// the entry's top) and marks every recorded file found there as in place.
// False when the folder cannot be read, or a recorded file in it is a
// directory, a link or of another size.
static bool check_folder(const wchar_t *directory, const wchar_t *folder, size_t folder_units) {
    copy_wide_bounded(list_pattern, directory, wide_path_capacity);
    size_t length = wcslen(list_pattern);
    if (folder_units + 3 >= wide_path_capacity - length) {
        return false;
    }
    list_pattern[length++] = separator;
    if (folder_units != 0) {
        wmemcpy(list_pattern + length, folder, folder_units);
        length += folder_units;
        list_pattern[length++] = separator;
    }
    list_pattern[length++] = L'*';
    list_pattern[length] = L'\0';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(list_pattern, FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool intact = true;
    do {
        RecordedFile &file =
            slot_of(folder, folder_units, found.cFileName, wcslen(found.cFileName));
        if (file.name == nullptr) {
            // Not the application's: the folder's own entries, a subfolder, the
            // record, or what the application added.
            continue;
        }
        intact =
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                0 &&
            ((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow) == file.size;
        file.check = check_count;
    } while (intact && FindNextFileW(search, &found));
    FindClose(search);
    return intact;
}

bool entry_matches_record(const wchar_t *directory) {
    read_header();
    if (!record_file_matches(directory) || !build_recorded_files()) {
        return false;
    }
    // Folder by folder, in the record's order: each folder is read once, when
    // its first file comes up, and a file that its folder's read did not find
    // is missing.
    check_count++;
    uint64_t offset = files_offset;
    for (uint64_t name_offset = offset, size; next_file(offset, size); name_offset = offset) {
        const wchar_t *name = record_name_at(name_offset);
        RecordedFile &file = recorded_slot(name);
        if (file.check != check_count &&
            (!check_folder(directory, name, folder_units_of(name, wcslen(name))) ||
             file.check != check_count)) {
            return false;
        }
    }
    return true;
}

bool write_record(const wchar_t *directory) {
    join_path(record_path, directory, L"" ONEFILE_CACHE_RECORD_NAME);
    HANDLE file = CreateFileW(record_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    for (uint64_t offset = 0; written && offset < record_length;) {
        const uint64_t rest = record_length - offset;
        const DWORD chunk =
            rest < compare_chunk_size ? static_cast<DWORD>(rest) : compare_chunk_size;
        DWORD done;
        written = WriteFile(file, record_bytes + offset, chunk, &done, nullptr) && done == chunk;
        offset += chunk;
    }
    return CloseHandle(file) && written;
}

// The text in header from offset on, up to its zero unit, equal to the same
// text of the embedded record at embedded_offset; offset moves behind it.
static bool same_text(const unsigned char *header, size_t length, size_t &offset,
                      uint64_t embedded_offset) {
    for (;; offset += 2, embedded_offset += 2) {
        if (offset + 2 > length ||
            memcmp(header + offset, record_bytes + embedded_offset, 2) != 0) {
            return false;
        }
        if (unit_at(embedded_offset) == L'\0') {
            offset += 2;
            return true;
        }
    }
}

bool holds_older_build(const wchar_t *directory) {
    read_header();
    HANDLE file = open_record(directory);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Up to the longest company and product: a record is at least as long
    // as its header, and a shorter file holds no record of this format.
    static unsigned char header[cache_record_named_header_bytes];
    DWORD length = 0;
    const bool read = ReadFile(file, header, sizeof header, &length, nullptr) != 0;
    CloseHandle(file);
    if (!read || length < cache_record_header_bytes ||
        memcmp(header, cache_record_magic, sizeof cache_record_magic) != 0 ||
        memcmp(header + sizeof cache_record_magic, record_bytes + sizeof cache_record_magic,
               2 * cache_identity_units) == 0) {
        return false;
    }
    size_t offset = cache_record_header_bytes;
    const uint64_t company_offset = cache_record_header_bytes;
    return same_text(header, length, offset, company_offset) &&
           same_text(header, length, offset, skip_text(company_offset));
}

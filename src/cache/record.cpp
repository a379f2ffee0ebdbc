#include "cache.h"

#include <atomic>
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

// The next file of the embedded record from offset on, into name (of
// name_capacity units) and size. False at the end marker. The record comes
// from onefile-pack: one that breaks its own format is an internal failure.
static bool next_file(uint64_t &offset, wchar_t *name, uint64_t &size) {
    if (offset + 2 > record_length) {
        launcher_abort();
    }
    size_t length = 0;
    for (wchar_t unit; (unit = unit_at(offset)) != L'\0'; offset += 2) {
        if (length + 1 >= name_capacity || offset + 4 > record_length) {
            launcher_abort();
        }
        name[length++] = unit;
    }
    offset += 2;
    name[length] = L'\0';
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
        if (next_file(offset, walk_name, size)) {
            copy_wide_bounded(main_library_name, walk_name, name_capacity);
        }
    }
    return main_library_name;
}

size_t record_longest_name_units() {
    read_header();
    size_t longest = wcslen(L"" ONEFILE_CACHE_RECORD_NAME);
    uint64_t offset = files_offset;
    for (uint64_t size; next_file(offset, walk_name, size);) {
        const size_t length = wcslen(walk_name);
        longest = length > longest ? length : longest;
    }
    return longest;
}

uint64_t record_disk_bytes() {
    read_header();
    uint64_t total = record_length + cluster_slack_bytes;
    uint64_t offset = files_offset;
    for (uint64_t size; next_file(offset, walk_name, size);) {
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

// The files are looked at one by one, dealt out in turn to a few threads:
// under Wine a directory read costs more than the attribute queries of every
// file it lists (80 ms against 17 ms for the benchmark's 1,287 files in 144
// folders), and the queries run side by side. Four threads beat two in 65 of
// 100 alternating starts (2 ms less in the median); eight were slower again.
constexpr size_t check_thread_count = 4;

struct CheckShare {
    const wchar_t *directory;
    // The files whose place in the record has this remainder.
    size_t remainder;
    wchar_t name[name_capacity];
    wchar_t path[wide_path_capacity];
};
static CheckShare check_shares[check_thread_count];
// How many shares the files are dealt out to in this check.
static size_t share_count;
static std::atomic<bool> damage_found;

static bool file_in_place(const wchar_t *path, uint64_t size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(path, GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
               0 &&
           ((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) == size;
}

static DWORD WINAPI check_share(void *parameter) {
    CheckShare &share = *static_cast<CheckShare *>(parameter);
    uint64_t offset = files_offset;
    size_t index = 0;
    for (uint64_t size; !damage_found.load() && next_file(offset, share.name, size); index++) {
        if (index % share_count != share.remainder) {
            continue;
        }
        join_path(share.path, share.directory, share.name);
        if (!file_in_place(share.path, size)) {
            damage_found.store(true);
        }
    }
    return 0;
}

bool entry_matches_record(const wchar_t *directory, bool alone) {
    read_header();
    if (!record_file_matches(directory)) {
        return false;
    }
    damage_found.store(false);
    share_count = alone ? 1 : check_thread_count;
    HANDLE helpers[check_thread_count] = {};
    for (size_t i = 0; i < share_count; i++) {
        check_shares[i].directory = directory;
        check_shares[i].remainder = i;
        if (i > 0) {
            helpers[i] = CreateThread(nullptr, 0, check_share, &check_shares[i], 0, nullptr);
        }
    }
    // A share whose thread could not be made is checked here: every file is
    // looked at before the answer.
    for (size_t i = 0; i < share_count; i++) {
        if (i == 0 || helpers[i] == nullptr) {
            check_share(&check_shares[i]);
        }
    }
    for (size_t i = 1; i < share_count; i++) {
        if (helpers[i] != nullptr) {
            WaitForSingleObject(helpers[i], INFINITE);
            CloseHandle(helpers[i]);
        }
    }
    return !damage_found.load();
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

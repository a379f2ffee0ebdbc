// The payload format, stated once for every side: the blob that onefile-pack writes, the
// launcher reads and `onefile-pack list`/`extract` and the tests check, and the symbols of the
// object that onefile-pack links the launcher library with. docs/internals.md explains it.
//
//   blob:   magic "JQX" (3 bytes) | one Zstandard frame (F bytes) | zero pad (P bytes) | trailer
//           the pad puts the trailer at a multiple of 8: P = (8 - (3 + F) % 8) % 8
//           trailer: little-endian u64, its own offset 3 + F + P
//   frame:  window at most 2^27 bytes, no dictionary; its content is the payload stream
//   stream: entry records, then the end marker (one zero unit where a name would begin)
//   record: name, n UTF-16LE units (1 <= n <= 1023, none zero), then one zero unit
//           size, little-endian u64 | content, size bytes
//
// Plain C++ without the standard library, for the launcher under mingw-w64 as for the host.
#ifndef ONEFILE_PAYLOAD_FORMAT_H
#define ONEFILE_PAYLOAD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

// The symbols the launcher library expects and the object onefile-pack writes defines, all
// read-only data: the blob, its length (trailer included), and the texts of the build
// (UTF-16, zero-terminated) that the path templates and the version resource use.
#define ONEFILE_PAYLOAD_BLOB onefile_payload_blob
#define ONEFILE_PAYLOAD_LENGTH onefile_payload_length
#define ONEFILE_COMPANY_NAME onefile_company_name
#define ONEFILE_PRODUCT_NAME onefile_product_name
#define ONEFILE_VERSION_TEXT onefile_version_text
// With `pack --cache`, the length of the completion record (include/onefile/cache_format.h)
// that lies right behind the blob, whose length is a multiple of 8; 0 in a per-run executable.
#define ONEFILE_CACHE_RECORD_LENGTH onefile_cache_record_length
// The build identity, 64 lower-case ASCII hex digits, no terminator: the value a cache record
// carries (include/onefile/cache_format.h), in every executable. A run's child role belongs to
// its build alone.
#define ONEFILE_BUILD_IDENTITY onefile_build_identity

#define ONEFILE_SYMBOL_TEXT(symbol) ONEFILE_SYMBOL_TEXT_(symbol)
#define ONEFILE_SYMBOL_TEXT_(symbol) #symbol

#ifdef _WIN32
extern "C" const unsigned char ONEFILE_PAYLOAD_BLOB[];
extern "C" const unsigned long long ONEFILE_PAYLOAD_LENGTH;
extern "C" const wchar_t ONEFILE_COMPANY_NAME[];
extern "C" const wchar_t ONEFILE_PRODUCT_NAME[];
extern "C" const wchar_t ONEFILE_VERSION_TEXT[];
extern "C" const unsigned long long ONEFILE_CACHE_RECORD_LENGTH;
extern "C" const char ONEFILE_BUILD_IDENTITY[];
#endif

namespace onefile {

// Where the launcher finds the blob and the record: the payload section, which the object
// onefile-pack writes defines and whose fields the symbols above name. onefile-pack's `list` and
// `extract` read the same fields, so that they see what the launcher sees.
//   offset 0    payload length, u64          ONEFILE_PAYLOAD_LENGTH (a multiple of 8)
//   offset 8    cache record length, u64     ONEFILE_CACHE_RECORD_LENGTH (0: per-run)
//   offset 16   build identity, 64 digits    ONEFILE_BUILD_IDENTITY
//   offset 80   the blob, that many bytes    ONEFILE_PAYLOAD_BLOB
//               then the record, that many bytes, and nothing else: the section's virtual size
//               is 80 + both lengths
constexpr char payload_section_name[8] = {'.', 'z', 'b', 'l', 'o', 'b', '\0', '\0'};
constexpr uint64_t payload_length_field = 0;
constexpr uint64_t cache_record_length_field = 8;
constexpr uint64_t build_identity_field = 16;
constexpr uint64_t payload_blob_field = 80;

// The symbols' names, as the object file writes them.
constexpr char payload_blob_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_PAYLOAD_BLOB);
constexpr char payload_length_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_PAYLOAD_LENGTH);
constexpr char company_name_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_COMPANY_NAME);
constexpr char product_name_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_PRODUCT_NAME);
constexpr char version_text_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_VERSION_TEXT);
constexpr char cache_record_length_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_CACHE_RECORD_LENGTH);
constexpr char build_identity_symbol[] = ONEFILE_SYMBOL_TEXT(ONEFILE_BUILD_IDENTITY);

// The build identity's length: a SHA-256 digest in hex digits.
constexpr size_t build_identity_digits = 64;

// The bytes the blob starts with, before the frame.
constexpr unsigned char payload_magic[] = {'J', 'Q', 'X'};
constexpr size_t payload_magic_bytes = sizeof payload_magic;
// Zstandard's frame magic, little-endian on disk: where a blob's frame starts.
constexpr unsigned char zstd_frame_magic[] = {0x28, 0xB5, 0x2F, 0xFD};

// The largest window the frame may need: 2^27 bytes, the decoder's default limit.
constexpr unsigned max_window_log = 27;

// The trailer, and the multiple of 8 it starts at.
constexpr size_t trailer_bytes = 8;
constexpr size_t trailer_alignment = 8;

// P, the zero pad after a frame of F bytes.
constexpr uint64_t pad_bytes(uint64_t frame_bytes) {
    return (trailer_alignment - (payload_magic_bytes + frame_bytes) % trailer_alignment) %
           trailer_alignment;
}
// Where the trailer starts, and the value it holds.
constexpr uint64_t trailer_offset(uint64_t frame_bytes) {
    return payload_magic_bytes + frame_bytes + pad_bytes(frame_bytes);
}
// The whole blob's length, trailer included.
constexpr uint64_t blob_bytes(uint64_t frame_bytes) {
    return trailer_offset(frame_bytes) + trailer_bytes;
}

// The longest entry name, in UTF-16 units; a name buffer holds one unit more for the zero unit.
constexpr size_t max_name_units = 1023;
// A record's size field.
constexpr size_t record_size_bytes = 8;
// The longest record header: the name, its zero unit and the size field.
constexpr size_t max_record_header_bytes = 2 * (max_name_units + 1) + record_size_bytes;
// The end marker: one zero unit.
constexpr size_t end_marker_bytes = 2;

} // namespace onefile

#endif

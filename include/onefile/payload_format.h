// The payload format, stated once for every side: the blob that onefile-pack writes, the
// launcher reads and `onefile-pack list`/`extract` and the tests check, and the locator in the
// launcher image through which all of them find it. docs/internals.md explains it.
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

namespace onefile {

// The longest build text in UTF-16 units with its zero unit: onefile-pack refuses longer ones.
constexpr size_t build_text_units = 1024;
// The build identity's length: a SHA-256 digest in hex digits.
constexpr size_t build_identity_digits = 64;

// The locator: the values of one build, at the start of the payload section (`.zblob`) of the
// launcher image. The prebuilt image holds them zero; onefile-pack writes them, the blob right
// behind them and the completion record of `pack --cache` (include/onefile/cache_format.h)
// right behind the blob. The section's virtual size is then exactly payload_blob_field plus
// both lengths. The launcher reads them through the symbol ONEFILE_BUILD_VALUES; onefile-pack's
// `list` and `extract` read the same fields, so that they see what the launcher sees.
struct BuildValues {
    uint64_t payload_length;      // the blob's, trailer included: a multiple of 8
    uint64_t cache_record_length; // 0 in a per-run executable
    uint64_t main_kind;           // main_kind_library or main_kind_program
    uint64_t startup_window;      // startup_window_off, _text or _image
    // The bytes of every entry's content together, and the number of entries: what a progress
    // display counts up to. Both, as an unpack of many small files spends its time on the files
    // and one of a few large ones on the bytes.
    uint64_t content_bytes;
    uint64_t content_entries;
    // The build identity, lower-case ASCII hex digits, no terminator: the value a cache record
    // carries (include/onefile/cache_format.h), in every executable. A run's child role belongs
    // to its build alone.
    char build_identity[build_identity_digits];
    // The texts that the path templates and the version resource use: UTF-16, zero-terminated
    // and zero-filled.
    char16_t company_name[build_text_units];
    char16_t product_name[build_text_units];
    char16_t version_text[build_text_units]; // a.b.c.d
};

// What the main (the first entry) is: a library that exports run_code, which the child loads,
// or an ordinary program, which the launcher starts in the child's place.
constexpr uint64_t main_kind_library = 0;
constexpr uint64_t main_kind_program = 1;

// Whether the first process shows a start-up window (or, in a console executable, a progress
// line) while a slow unpack runs, and what it shows: the product name, or the image that
// onefile-pack carries as the resource RT_RCDATA startup_image_resource_id.
constexpr uint64_t startup_window_off = 0;
constexpr uint64_t startup_window_text = 1;
constexpr uint64_t startup_window_image = 2;
constexpr uint16_t startup_image_resource_id = 1;
// The window shows the image at its own size, centred on the primary monitor: it must fit the
// smallest screens still in use (1024 x 768) with room around it.
constexpr uint32_t startup_image_max_width = 960;
constexpr uint32_t startup_image_max_height = 640;
// An uncompressed 32-bit BMP of the largest size, 2.4 MB, fits; the image is mapped from the
// executable only when the window shows, but every copy of the executable carries it.
constexpr uint64_t startup_image_max_bytes = 4 * 1024 * 1024;

constexpr char payload_section_name[8] = {'.', 'z', 'b', 'l', 'o', 'b', '\0', '\0'};
constexpr uint64_t payload_length_field = offsetof(BuildValues, payload_length);
constexpr uint64_t cache_record_length_field = offsetof(BuildValues, cache_record_length);
constexpr uint64_t main_kind_field = offsetof(BuildValues, main_kind);
constexpr uint64_t startup_window_field = offsetof(BuildValues, startup_window);
constexpr uint64_t content_bytes_field = offsetof(BuildValues, content_bytes);
constexpr uint64_t content_entries_field = offsetof(BuildValues, content_entries);
constexpr uint64_t build_identity_field = offsetof(BuildValues, build_identity);
constexpr uint64_t company_name_field = offsetof(BuildValues, company_name);
constexpr uint64_t product_name_field = offsetof(BuildValues, product_name);
constexpr uint64_t version_text_field = offsetof(BuildValues, version_text);
// The blob, at a multiple of 8 as the trailer's alignment needs.
constexpr uint64_t payload_blob_field = sizeof(BuildValues);
static_assert(payload_blob_field % 8 == 0, "the blob starts at a multiple of 8");

} // namespace onefile

#define ONEFILE_BUILD_VALUES onefile_build_values

#ifdef _WIN32
extern "C" const onefile::BuildValues ONEFILE_BUILD_VALUES;

namespace onefile {
// A build text as the launcher's wide strings: char16_t and wchar_t are both UTF-16 units here.
inline const wchar_t *build_text(const char16_t (&text)[build_text_units]) {
    return reinterpret_cast<const wchar_t *>(text);
}
// The blob, right behind the values.
inline const unsigned char *payload_blob() {
    return reinterpret_cast<const unsigned char *>(&ONEFILE_BUILD_VALUES) + payload_blob_field;
}
} // namespace onefile
#endif

namespace onefile {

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

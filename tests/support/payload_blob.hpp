// Payload blobs made by the tests themselves, for the tests of every side that reads one (the
// launcher's reader under Wine, onefile-pack's list and extract on the host): the layout of
// <onefile/payload_format.h> around a frame the test compressed.
#pragma once

#include <onefile/payload_format.h>

#include <cstdint>
#include <string>

namespace test_support {

// A blob around a frame: magic, frame, zero pad, trailer.
inline std::string blob_around_frame(const std::string &frame) {
    std::string blob(reinterpret_cast<const char *>(onefile::payload_magic),
                     onefile::payload_magic_bytes);
    blob += frame;
    blob.append(onefile::pad_bytes(frame.size()), '\0');
    const uint64_t trailer = onefile::trailer_offset(frame.size());
    for (size_t i = 0; i < onefile::trailer_bytes; ++i) {
        blob.push_back(static_cast<char>(trailer >> (8 * i)));
    }
    return blob;
}

// One entry record of the payload stream; the name in UTF-16 units, whatever their type.
template <typename Text> std::string entry_record(const Text &name, const std::string &content) {
    std::string record;
    for (auto unit : name) {
        record.push_back(static_cast<char>(unit & 0xFF));
        record.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
    record.append(2, '\0');
    const uint64_t size = content.size();
    for (size_t i = 0; i < onefile::record_size_bytes; ++i) {
        record.push_back(static_cast<char>(size >> (8 * i)));
    }
    return record + content;
}

inline std::string end_marker() {
    return std::string(onefile::end_marker_bytes, '\0');
}

// How every blob starts: the magic, then zstd's frame magic.
inline std::string blob_start() {
    std::string start(reinterpret_cast<const char *>(onefile::payload_magic),
                      onefile::payload_magic_bytes);
    return start.append(reinterpret_cast<const char *>(onefile::zstd_frame_magic),
                        sizeof onefile::zstd_frame_magic);
}

// A blob in the format as released, byte for byte, made once with the zstd command: readers
// must go on accepting it whatever the shared statement above says. The magic "JQX", a frame of
// 81 bytes (level 3, content size and checksum declared), 4 zero pad bytes, the trailer 88. Its
// stream holds "main.dll" with "MZ known good\n", then "data\ü.txt" with "two\r\n".
inline const unsigned char known_good_blob[] = {
    0x4A, 0x51, 0x58, 0x28, 0xB5, 0x2F, 0xFD, 0x24, 0x4D, 0x25, 0x02, 0x00, 0x12, 0x84, 0x0E, 0x1B,
    0xC0, 0x25, 0xAD, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xB4, 0xE0, 0x90, 0xBB, 0x6D, 0x0D, 0x0A,
    0xC2, 0x96, 0xA1, 0xBF, 0x7F, 0x1E, 0xFF, 0xD5, 0x67, 0x9A, 0x02, 0x93, 0xC2, 0xD6, 0x25, 0x7E,
    0x0D, 0xAF, 0x79, 0x18, 0x78, 0xDE, 0x13, 0x11, 0x64, 0x26, 0x28, 0x6A, 0x99, 0x22, 0x14, 0xC0,
    0xD1, 0x78, 0x9A, 0xA2, 0xA6, 0x3A, 0x78, 0x16, 0x02, 0x02, 0x00, 0x06, 0xE3, 0x19, 0x00, 0x13,
    0x7D, 0xAC, 0x82, 0x4F, 0x00, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

} // namespace test_support

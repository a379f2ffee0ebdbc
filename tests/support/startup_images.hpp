// Images for the start-up window made by the tests themselves: a plain-colour BMP that the
// launcher shows and a screenshot finds again, and the first bytes of a PNG file, enough for
// onefile-pack's header check.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

inline void append_u16(std::string &bytes, uint32_t value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void append_u32(std::string &bytes, uint32_t value) {
    append_u16(bytes, value & 0xFFFF);
    append_u16(bytes, value >> 16);
}
inline void append_u32_be(std::string &bytes, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// A bottom-up 24-bit BMP of one colour, given as 0xRRGGBB.
inline std::string plain_bmp(uint32_t width, uint32_t height, uint32_t rgb) {
    const uint32_t row_bytes = (3 * width + 3) / 4 * 4;
    const uint32_t bits_offset = 14 + 40;
    std::string bmp = "BM";
    append_u32(bmp, bits_offset + row_bytes * height);
    append_u32(bmp, 0);
    append_u32(bmp, bits_offset);
    append_u32(bmp, 40);
    append_u32(bmp, width);
    append_u32(bmp, height);
    append_u16(bmp, 1);  // planes
    append_u16(bmp, 24); // bits per pixel
    append_u32(bmp, 0);  // BI_RGB
    append_u32(bmp, row_bytes * height);
    append_u32(bmp, 2835); // 72 dpi
    append_u32(bmp, 2835);
    append_u32(bmp, 0);
    append_u32(bmp, 0);
    std::string row;
    for (uint32_t x = 0; x < width; ++x) {
        row.push_back(static_cast<char>(rgb & 0xFF));
        row.push_back(static_cast<char>((rgb >> 8) & 0xFF));
        row.push_back(static_cast<char>((rgb >> 16) & 0xFF));
    }
    row.resize(row_bytes, '\0');
    for (uint32_t y = 0; y < height; ++y) {
        bmp += row;
    }
    return bmp;
}

// A PNG signature and IHDR chunk (its CRC left zero: onefile-pack does not check it).
inline std::string png_header(uint32_t width, uint32_t height, unsigned bit_depth,
                              unsigned colour_type) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_u32_be(png, 13);
    png += "IHDR";
    append_u32_be(png, width);
    append_u32_be(png, height);
    png.push_back(static_cast<char>(bit_depth));
    png.push_back(static_cast<char>(colour_type));
    png.append(3, '\0'); // compression, filter, interlace
    append_u32_be(png, 0);
    return png;
}

} // namespace test_support

/*
 * Accepts or refuses a start-up image from its headers alone; the pixels are not decoded here.
 * check_startup_image limits the file's length, picks the format by signature and hands the bytes
 * to bmp_size or png_size. Each of these checks the header fields in an order that keeps its reads
 * within the data, then returns the dimensions, which are compared with the pixel limits last. The
 * message builder is passed in as `bad`, so both formats report a problem with the same prefix and
 * option name.
 */
#include "startup_image.hpp"

#include <cstring>

#include "byte_order.hpp"
#include "error.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// BITMAPFILEHEADER, then BITMAPINFOHEADER or one of its longer successors (V4, V5).
constexpr size_t bmp_file_header_bytes = 14;
constexpr size_t bmp_file_size_field = 2;
constexpr size_t bmp_bits_offset_field = 10;
constexpr uint32_t bmp_info_header_min_bytes = 40;
// The info header follows the 14-byte file header, so its fields lie at 14 plus their own offset:
// width at 18, height at 22, planes at 26, bit count at 28, compression at 30.
constexpr size_t bmp_width_field = bmp_file_header_bytes + 4;
constexpr size_t bmp_height_field = bmp_file_header_bytes + 8;
constexpr size_t bmp_planes_field = bmp_file_header_bytes + 12;
constexpr size_t bmp_bit_count_field = bmp_file_header_bytes + 14;
constexpr size_t bmp_compression_field = bmp_file_header_bytes + 16;
constexpr uint32_t bi_rgb = 0;
constexpr uint32_t bi_rle8 = 1;
constexpr uint32_t bi_rle4 = 2;
constexpr uint32_t bi_bitfields = 3;

// The signature, then the IHDR chunk: length, type, width, height, bit depth, colour type.
constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A PNG chunk starts with a 4-byte length and a 4-byte type. After the 8-byte signature these lie
// at 8 and 12, and the chunk's data begins at 16.
constexpr size_t png_ihdr_length_field = 8;
constexpr size_t png_ihdr_type_field = 12;
constexpr size_t png_width_field = 16;
constexpr size_t png_height_field = 20;
constexpr size_t png_bit_depth_field = 24;
constexpr size_t png_colour_type_field = 25;
// Width and height take 4 bytes each, and five one-byte fields follow. With the CRC the header
// therefore ends at 16 + 13 + 4 = 33 bytes.
constexpr uint32_t png_ihdr_data_bytes = 13;
// The IHDR data and its CRC.
constexpr size_t png_header_bytes = png_width_field + png_ihdr_data_bytes + 4;

// 64-bit, so that both formats' dimensions fit without a sign or a cut.
struct Size {
    uint64_t width;
    uint64_t height;
};

// The caller has already matched the "BM" signature. This first length test covers all the fixed
// fields read below, the last of which ends at byte 34.
template <typename Bad> Size bmp_size(const std::string &data, const Bad &bad) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    if (data.size() < bmp_file_header_bytes + bmp_info_header_min_bytes) {
        throw bad("its headers are cut off");
    }
    // The info header's first field is its own length, which tells the variants apart: the OS/2
    // core header has 12 bytes, the Windows ones 40 or more.
    const uint32_t info_bytes = load_le<uint32_t>(p + bmp_file_header_bytes);
    if (info_bytes < bmp_info_header_min_bytes) {
        throw bad("an OS/2 bitmap header; save it as a Windows BMP");
    }
    // Only a stated size above the real one is refused; extra bytes after the image are accepted.
    if (load_le<uint32_t>(p + bmp_file_size_field) > data.size()) {
        throw bad("the file is shorter than its header says");
    }
    // Both fields are signed. A negative height means that the rows are stored from the top down,
    // so it is valid, while a negative width is not.
    const auto width = static_cast<int32_t>(load_le<uint32_t>(p + bmp_width_field));
    const auto height = static_cast<int32_t>(load_le<uint32_t>(p + bmp_height_field));
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        throw bad("no pixels");
    }
    const uint32_t bits_offset = load_le<uint32_t>(p + bmp_bits_offset_field);
    // The pixels may start no earlier than the end of both headers, which is 54 for a 40-byte info
    // header, and at least one byte of them must be present.
    if (bits_offset < bmp_file_header_bytes + info_bytes || bits_offset >= data.size()) {
        throw bad("its pixels lie outside the file");
    }
    if (load_le<uint16_t>(p + bmp_planes_field) != 1) {
        throw bad("the plane count is not 1");
    }
    const uint16_t bits = load_le<uint16_t>(p + bmp_bit_count_field);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        throw bad("a bit count of " + std::to_string(bits));
    }
    const uint32_t compression = load_le<uint32_t>(p + bmp_compression_field);
    if (compression != bi_rgb && compression != bi_rle8 && compression != bi_rle4 &&
        compression != bi_bitfields) {
        throw bad("a compression WIC does not decode (" + std::to_string(compression) + ")");
    }
    // The height is widened before it is negated; a top-down image of -480 rows counts as 480.
    return {static_cast<uint64_t>(width),
            static_cast<uint64_t>(height < 0 ? -int64_t{height} : int64_t{height})};
}

// PNG stores its numbers in big-endian order, unlike BMP. The caller has matched the signature, so
// the checks start at the first chunk.
template <typename Bad> Size png_size(const std::string &data, const Bad &bad) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    if (data.size() < png_header_bytes) {
        throw bad("its header is cut off");
    }
    // The standard requires IHDR to come first with exactly this length, and the fixed offsets
    // used below hold only then.
    if (load_be<uint32_t>(p + png_ihdr_length_field) != png_ihdr_data_bytes ||
        std::memcmp(p + png_ihdr_type_field, "IHDR", 4) != 0) {
        throw bad("it does not start with an IHDR chunk");
    }
    // Single bytes, so they have no byte order; widened to unsigned so that the message prints
    // them as numbers and not as characters.
    const unsigned depth = p[png_bit_depth_field];
    const unsigned colour = p[png_colour_type_field];
    // The combinations the PNG standard allows, by colour type.
    const bool valid =
        (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
        (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
        ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
    if (!valid) {
        throw bad("colour type " + std::to_string(colour) + " with bit depth " +
                  std::to_string(depth));
    }
    const uint32_t width = load_be<uint32_t>(p + png_width_field);
    const uint32_t height = load_be<uint32_t>(p + png_height_field);
    if (width == 0 || height == 0) {
        throw bad("no pixels");
    }
    return {width, height};
}

} // namespace

void check_startup_image(const std::string &path, const std::string &data) {
    const std::string shown = "--startup-window " + printable_bytes(path);
    auto bad = [&](const std::string &why) {
        return Error(shown + ": not a usable BMP or PNG image: " + why);
    };
    // Tested before any parsing and with a message of its own, as the image may be well formed and
    // just too large.
    if (data.size() > startup_image_max_bytes) {
        throw Error(shown + ": the image has " + std::to_string(data.size()) +
                    " bytes; a start-up image may have at most " +
                    std::to_string(startup_image_max_bytes));
    }
    Size size;
    // The length is compared first so that memcmp does not read past the end of a short file. The
    // content decides the format; the path's extension plays no part.
    if (data.size() >= sizeof png_signature &&
        std::memcmp(data.data(), png_signature, sizeof png_signature) == 0) {
        size = png_size(data, bad);
    } else if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') {
        size = bmp_size(data, bad);
    } else {
        throw bad("it starts with neither the BMP nor the PNG signature");
    }
    // Width and height are limited separately, and a value equal to its limit is accepted.
    if (size.width > startup_image_max_width || size.height > startup_image_max_height) {
        throw Error(shown + ": the image is " + std::to_string(size.width) + " x " +
                    std::to_string(size.height) + " pixels; a start-up image may be at most " +
                    std::to_string(startup_image_max_width) + " x " +
                    std::to_string(startup_image_max_height));
    }
}

} // namespace onefile

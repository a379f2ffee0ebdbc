/*
 * Parses a packed executable to find its payload blob, then overwrites chosen bytes of it to build
 * test variants. locate_blob searches for the magic, lets zstd measure the frame behind it and
 * derives pad and trailer from that size. make_variants must get the same executable that layout
 * came from. It draws positions and new bytes from one seeded generator, so a change to one kind's
 * count shifts the draws of the kinds after it.
 */
#include "damage.h"

#include "support/payload_blob.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace stress {

namespace {

// A frame header is at most 18 bytes; damage there reaches the window size, the flags and the
// checksum flag rather than block content.
constexpr size_t frame_header_max = 18;
constexpr size_t longest_zero_run = 4096;

// memcpy allows an unaligned offset. There is no bounds check: the caller must know that eight
// bytes follow `at`.
std::uint64_t read_u64(const std::string &bytes, size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

} // namespace

BlobLayout locate_blob(const std::string &executable) {
    BlobLayout blob;
    blob.start = executable.find(test_support::blob_start());
    if (blob.start == std::string::npos) {
        throw std::runtime_error("no payload blob in the executable");
    }
    const char *frame = executable.data() + blob.frame();
    // The frame's length is not known yet, so zstd gets everything up to the end of the executable
    // and returns the size of the first frame alone.
    size_t frame_size = ZSTD_findFrameCompressedSize(frame, executable.size() - blob.frame());
    if (ZSTD_isError(frame_size)) {
        throw std::runtime_error("the payload frame does not parse");
    }
    blob.frame_size = frame_size;
    blob.pad_size = onefile::pad_bytes(frame_size);
    // The size test comes first so that the trailer is read only when it lies inside the file. A
    // non-zero byte found before the trailer means the pad is not all zeros.
    if (blob.trailer() + onefile::trailer_bytes > executable.size() ||
        executable.find_first_not_of('\0', blob.pad()) < blob.trailer() ||
        read_u64(executable, blob.trailer()) != onefile::trailer_offset(frame_size)) {
        throw std::runtime_error("no trailer after the payload frame");
    }
    return blob;
}

bool is_harmless(const std::string &kind) {
    return kind == "pad" || kind == "trailer";
}

std::vector<Variant> make_variants(const std::string &executable, const BlobLayout &blob,
                                   std::uint64_t seed, double per_kind) {
    std::mt19937_64 random(seed);
    // Draws from 0 to bound - 1. A bound of 0 would wrap round to the largest size_t.
    auto below = [&](size_t bound) {
        return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, bound - 1)(random));
    };
    // XOR with 1 to 255 flips at least one bit, so the byte really changes: 0x41 with a draw of 0
    // becomes 0x40.
    auto other_byte = [&](char old) {
        return static_cast<char>(static_cast<unsigned char>(old) ^ (1 + below(255)));
    };
    // A scale of 0.2 turns 130 into 26; however small the scale, two of a kind remain.
    auto count = [&](int full) { return std::max(2, static_cast<int>(full * per_kind)); };
    auto relative = [&](size_t offset) { return std::to_string(offset - blob.start); };

    std::vector<Variant> variants;
    auto add = [&](const std::string &kind, const std::string &description, std::string bytes) {
        variants.push_back({kind, description, std::move(bytes)});
    };
    for (int i = 0; i < count(130); ++i) {
        std::string bytes = executable;
        size_t at = blob.frame() + below(blob.frame_size);
        bytes[at] = other_byte(bytes[at]);
        add("byte", "byte at " + relative(at) + " altered", std::move(bytes));
    }
    for (int i = 0; i < count(30); ++i) {
        std::string bytes = executable;
        size_t at = blob.frame() + below(std::min(frame_header_max, blob.frame_size));
        bytes[at] = other_byte(bytes[at]);
        add("header", "frame header byte at " + relative(at) + " altered", std::move(bytes));
    }
    for (int i = 0; i < count(60); ++i) {
        std::string bytes = executable;
        size_t at = blob.frame() + below(blob.frame_size);
        size_t length = 2 + below(std::min(longest_zero_run, blob.pad() - at));
        // Keeps the run inside the frame: with 1 byte left the draw gives 2, cut here to 1.
        length = std::min(length, blob.pad() - at);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, '\0');
        add("zero-run", std::to_string(length) + " bytes zeroed at " + relative(at),
            std::move(bytes));
    }
    // The blob's length is compiled in, so a shorter frame leaves zeros up to the pad.
    for (int i = 0; i < count(40); ++i) {
        std::string bytes = executable;
        // At most frame_size - 1, so at least the frame's last byte is overwritten; 0 wipes the
        // whole frame.
        size_t keep = below(blob.frame_size);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(blob.frame() + keep),
                  bytes.begin() + static_cast<std::ptrdiff_t>(blob.pad()), '\0');
        add("truncated",
            "frame cut after " + std::to_string(keep) + " of " + std::to_string(blob.frame_size) +
                " bytes",
            std::move(bytes));
    }
    for (int i = 0; i < count(30); ++i) {
        std::string bytes = executable;
        size_t at = blob.start + below(onefile::payload_magic_bytes);
        bytes[at] = other_byte(bytes[at]);
        add("magic", "magic byte " + relative(at) + " altered", std::move(bytes));
    }
    // Without a pad there is nothing to alter, and below(0) must not be called.
    for (int i = 0; blob.pad_size > 0 && i < count(20); ++i) {
        std::string bytes = executable;
        size_t at = blob.pad() + below(blob.pad_size);
        bytes[at] = other_byte(bytes[at]);
        add("pad", "pad byte at " + relative(at) + " altered", std::move(bytes));
    }
    for (int i = 0; i < count(30); ++i) {
        std::string bytes = executable;
        size_t at = blob.trailer() + below(onefile::trailer_bytes);
        bytes[at] = other_byte(bytes[at]);
        add("trailer", "trailer byte at " + relative(at) + " altered", std::move(bytes));
    }
    return variants;
}

} // namespace stress

// Damaged copies of a packed executable: where its payload blob lies, and a seeded set of
// alterations of the blob's parts.
#pragma once

#include <onefile/payload_format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stress {

// The blob inside an executable's bytes: magic at `start`, then the frame, pad and trailer.
struct BlobLayout {
    size_t start = 0;
    size_t frame_size = 0;
    size_t pad_size = 0;
    size_t frame() const {
        return start + onefile::payload_magic_bytes;
    }
    size_t pad() const {
        return frame() + frame_size;
    }
    size_t trailer() const {
        return pad() + pad_size;
    }
};
// Throws when the executable holds no blob of the documented layout.
BlobLayout locate_blob(const std::string &executable);

struct Variant {
    std::string kind;        // "byte", "header", "zero-run", "truncated", "magic", "pad", "trailer"
    std::string description; // what was done, with offsets relative to the blob
    std::string bytes;       // the whole damaged executable
};

// `per_kind` scales the counts; 1 gives the full set (340 variants).
std::vector<Variant> make_variants(const std::string &executable, const BlobLayout &blob,
                                   std::uint64_t seed, double per_kind);

// Alterations of the pad and the trailer leave the run as it was; every other kind damages.
bool is_harmless(const std::string &kind);

} // namespace stress

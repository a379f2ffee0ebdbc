// Writing the payload stream, compressed, as a payload blob.
#pragma once

#include <cstdint>
#include <string>

#include <onefile/payload_format.h>

#include "platform.hpp"
#include "scan.hpp"

namespace onefile {

class Progress;

// The pack command's defaults, stated once: the options start from them, the
// help text shows them and the tests hold the documentation to them.
constexpr int default_level = 3;        // zstd's own default
constexpr unsigned default_threads = 0; // 0: one per core
constexpr bool default_checksum = true;

struct CompressionOptions {
    int level = default_level;
    unsigned threads = 1; // zstd worker threads, at least 1 (the output does not depend on it)
    bool checksum = default_checksum; // zstd's content checksum in the frame
};

// The blob's layout is <onefile/payload_format.h>.
struct BlobInfo {
    uint64_t frame_bytes = 0; // F
    uint64_t blob_bytes = 0;  // 3 + F + P + 8
    Sha256 blob_hash;         // the blob's bytes, hashed as written; not yet finished
};

// Where the blob goes in the output file, and how large it may grow there.
struct BlobPlace {
    uint64_t offset = 0;
    uint64_t max_bytes = 0;
};

// Streams the application's files as the payload stream through one zstd
// frame and writes the whole blob into `file` (the file `shown` names in
// errors) at `place`: reading, compressing (zstd's worker threads) and
// writing, with the hash of what is written, overlap. Throws Error (naming
// the file) when a file cannot be read or changed since the scan, or Error as
// soon as the blob outgrows its place.
BlobInfo write_blob(const Application &app, const CompressionOptions &options, const File &file,
                    const std::string &shown, const BlobPlace &place, Progress *progress);

} // namespace onefile

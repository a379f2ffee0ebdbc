// Reading one-file executables back: finding the blob, validating it end to
// end, listing and extracting its entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onefile/payload_format.h>

#include "platform.hpp"

namespace onefile {

struct BlobLocation {
    uint64_t offset = 0; // of the magic, in the file
    uint64_t length = 0; // of the whole blob, trailer included
    uint64_t frame_bytes = 0;
    uint64_t record_offset = 0;             // of the cache's completion record, in the file
    uint64_t record_length = 0;             // 0 in a per-run executable
    uint64_t main_kind = main_kind_library; // or main_kind_program
    uint64_t startup_window = startup_window_off;
};

// Finds the payload blob and the completion record through the payload section's fields
// (<onefile/payload_format.h>), the ones the launcher reads, and checks the blob's layout
// against them. Throws Error describing why the file is not a one-file executable.
BlobLocation locate_blob(const unsigned char *file, size_t size);

// Checks the blob layout at the start of `blob` (at most `available` bytes,
// the blob may be followed by other data). Returns the blob's length, or
// throws Error.
BlobLocation check_blob_layout(const unsigned char *blob, size_t available);

struct EntryInfo {
    std::u16string name;
    uint64_t size = 0;
};

struct PayloadSummary {
    std::vector<EntryInfo> entries; // in payload order
    uint64_t content_bytes = 0;
    uint64_t stream_bytes = 0;
    uint64_t frame_bytes = 0;
    uint64_t window_bytes = 0;
    bool checksum = false;
    bool content_size_declared = false;
};

// Receives the payload stream's records while it is decoded.
class PayloadVisitor {
  public:
    virtual ~PayloadVisitor() = default;
    virtual void begin_entry(const std::u16string &name, uint64_t size) = 0;
    virtual void content(const char *data, size_t size) = 0;
    virtual void end_entry() = 0;
};

// Decodes the frame of a located blob completely: the checksum must match,
// the frame must be complete exactly where the payload stream's end marker
// is. Throws Error on any defect; the visitor may be null.
PayloadSummary decode_blob(const unsigned char *blob, const BlobLocation &where,
                           PayloadVisitor *visitor);

// The relative '/'-separated UTF-8 path an entry is extracted to, or throws
// Error when the name would leave the target folder (absolute, drive-qualified,
// '..') or cannot be a file name.
std::string extraction_path(const std::u16string &name);

// A read-only mapping of a whole file.
class MappedFile {
  public:
    explicit MappedFile(const std::string &path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    const unsigned char *data() const {
        return view_.data;
    }
    size_t size() const {
        return view_.size;
    }

  private:
    FileView view_;
};

// The two subcommands. Output goes to stdout; errors are thrown.
void list_command(const std::string &exe_path);
// `extract` creates what is missing and refuses to replace a file that was
// there before unless `overwrite`; after a failure it removes what it created.
void extract_command(const std::string &exe_path, const std::string &target_dir, bool quiet,
                     bool overwrite);

} // namespace onefile

// The payload section of the launcher image: the object file that defines it
// with the build-time values, and the blob placed into the image linked from it.
#pragma once

#include <cstdint>
#include <string>

#include <onefile/payload_format.h>

namespace onefile {

struct ExecutableTexts;

// The payload section (<onefile/payload_format.h>). lld puts the sections it has no rule for
// in name order after its own: the 'z' of its name places it after every section that the
// launcher's code reaches by 32-bit relative addresses, so the blob's size never stretches such
// a reach. Only the resources and the base relocations, found through the headers' RVAs, lie
// behind it; placing the blob moves them.

// The COFF object of the build-time values: the three texts in `.rdata`, the
// payload section with a zero length, no identity yet and an empty blob.
std::string launcher_object(const ExecutableTexts &texts);

// A launcher image as the linker wrote it from `launcher_object`. The blob is
// written straight into the output file at `blob_offset()`; `head` and `tail`
// are the bytes before and after it.
class LinkedImage {
  public:
    // Throws Error when the image is not laid out as placing the blob needs.
    explicit LinkedImage(std::string bytes);

    uint64_t blob_offset() const {
        return payload_raw_ + payload_blob_field;
    }
    // The largest blob whose image still fits the 32-bit sizes and offsets
    // of the PE format.
    uint64_t max_blob_bytes() const;
    // Headers and sections up to the blob, patched for a blob and a record
    // behind it of these sizes and for the blob's identity (64 hex digits).
    std::string head(uint64_t blob_bytes, uint64_t record_bytes,
                     const std::string &identity_hex) const;
    // The zero pad that ends the payload section, then the sections behind it, moved.
    std::string tail(uint64_t blob_bytes, uint64_t record_bytes) const;

  private:
    struct Placement {
        uint32_t payload_raw_size;
        uint32_t move_va;  // added to the RVA of every section behind the payload
        uint32_t move_raw; // added to their file offsets
    };
    Placement placement(uint64_t blob_bytes) const;
    // A field of section `index`'s header in `bytes` (the linked image or a patched head).
    uint32_t section_field(const std::string &bytes, unsigned index, size_t field) const;

    std::string bytes_;
    size_t optional_ = 0;     // offset of the optional header
    size_t table_ = 0;        // offset of the section table
    unsigned sections_ = 0;   // in the table
    unsigned payload_ = 0;    // index of the payload section
    uint32_t payload_va_ = 0; // its RVA
    uint32_t payload_raw_ = 0;
    uint32_t section_alignment_ = 0;
    uint32_t file_alignment_ = 0;
};

} // namespace onefile

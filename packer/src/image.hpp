// A prebuilt launcher image and the executable made of it: the build values and the blob in its
// payload section (<onefile/payload_format.h>), the resource section behind them, and the headers
// that follow from both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe.hpp"
#include "resources.hpp"

namespace onefile {

// The image as the build links it (src/CMakeLists.txt). lld puts the sections it has no rule for
// in name order after its own: the 'z' of the payload section's name places it behind every
// section that the launcher's code reaches by 32-bit relative addresses, so the blob's size never
// stretches such a reach. Only the base relocations, found through the headers, lie behind it;
// placing the blob moves them, and the resource section goes between the two.
// The build values beside the blob's and the record's lengths and the build identity.
struct StartValues {
    uint64_t main_kind;      // main_kind_library or main_kind_program
    uint64_t startup_window; // startup_window_off, _text or _image
    uint64_t content_bytes;  // every entry's content together
    uint64_t content_entries;
};

class LauncherImage {
  public:
    // Throws Error when `bytes` is not laid out as placing the blob needs. `texts`, `icon` (a
    // checked .ico file's content, or empty) and `startup_image` (a checked BMP or PNG file's
    // content, or empty) are what the executable will carry.
    LauncherImage(std::string bytes, const ExecutableTexts &texts, std::string icon,
                  std::string startup_image);

    // Where the blob goes in the output file.
    uint64_t blob_offset() const;
    // The largest blob and record whose executable still fits the 32-bit sizes and offsets of
    // the PE format.
    uint64_t max_blob_bytes() const;
    // Headers and sections up to the blob, for a blob and a record behind it of these sizes and
    // for the build's identity (64 hex digits) and start values.
    std::string head(uint64_t blob_bytes, uint64_t record_bytes, const std::string &identity_hex,
                     const StartValues &start) const;
    // The zero pad that ends the payload section, then the resource section and the sections
    // that were behind the payload, moved.
    std::string tail(uint64_t blob_bytes, uint64_t record_bytes) const;

  private:
    struct Placement {
        uint32_t payload_raw_size;
        uint32_t resources_va;
        uint32_t resources_raw;
        uint32_t move_va;  // added to the RVA of every section behind the payload
        uint32_t move_raw; // added to their file offsets
    };
    Placement placement(uint64_t payload_bytes) const;

    std::string bytes_;
    ExecutableTexts texts_;
    std::string icon_;
    std::string startup_image_;
    uint32_t resources_bytes_ = 0;      // the resource section's size, without its pad
    size_t file_header_ = 0;            // offset of the file header
    size_t optional_ = 0;               // offset of the optional header
    size_t table_ = 0;                  // offset of the section table
    std::vector<pe::Section> sections_; // the table, as linked
    unsigned payload_ = 0;              // index of the payload section
    uint32_t payload_va_ = 0;           // its RVA
    uint32_t payload_raw_ = 0;
    uint32_t section_alignment_ = 0;
    uint32_t file_alignment_ = 0;
};

} // namespace onefile

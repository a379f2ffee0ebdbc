// PE/COFF files as onefile-pack reads and writes them: the field values and offsets by their
// names in Microsoft's PE format documentation, and a bounds-checked view of an image's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace onefile::pe {

constexpr uint16_t image_file_machine_amd64 = 0x8664;
constexpr uint16_t image_file_dll = 0x2000;
constexpr uint16_t pe32_plus_magic = 0x20B;
constexpr uint32_t image_scn_cnt_initialized_data = 0x00000040;
constexpr uint32_t image_scn_mem_read = 0x40000000;
constexpr unsigned image_directory_entry_export = 0;
constexpr unsigned image_directory_entry_resource = 2;
constexpr unsigned image_directory_entry_security = 4;
constexpr unsigned image_directory_entry_basereloc = 5;

// Field offsets, each from the start of its structure.
namespace dos_header {
constexpr size_t e_lfanew = 0x3C;
constexpr size_t bytes = 0x40;
} // namespace dos_header
constexpr char pe_signature[4] = {'P', 'E', '\0', '\0'};
namespace file_header { // behind the signature
constexpr size_t machine = 0;
constexpr size_t number_of_sections = 2;
constexpr size_t size_of_optional_header = 16;
constexpr size_t characteristics = 18;
constexpr size_t bytes = 20;
} // namespace file_header
namespace optional_header { // PE32+
constexpr size_t magic = 0;
constexpr size_t size_of_initialized_data = 8;
constexpr size_t section_alignment = 32;
constexpr size_t file_alignment = 36;
constexpr size_t size_of_image = 56;
constexpr size_t size_of_headers = 60;
constexpr size_t check_sum = 64;
constexpr size_t subsystem = 68;
constexpr size_t number_of_rva_and_sizes = 108;
constexpr size_t data_directories = 112;
constexpr size_t data_directory_bytes = 8;
// The data directory `index`, its VirtualAddress first and its Size behind it.
constexpr size_t data_directory(unsigned index) {
    return data_directories + data_directory_bytes * index;
}
constexpr size_t data_directory_size = 4;
} // namespace optional_header
namespace section_header {
constexpr size_t name = 0;
constexpr size_t name_bytes = 8;
constexpr size_t virtual_size = 8;
constexpr size_t virtual_address = 12;
constexpr size_t size_of_raw_data = 16;
constexpr size_t pointer_to_raw_data = 20;
constexpr size_t characteristics = 36;
constexpr size_t bytes = 40;
} // namespace section_header
namespace export_directory {
constexpr size_t number_of_names = 24;
constexpr size_t address_of_names = 32;
constexpr size_t bytes = 40;
} // namespace export_directory
namespace resource_directory {
constexpr size_t number_of_named_entries = 12;
constexpr size_t number_of_id_entries = 14;
constexpr size_t bytes = 16;
constexpr size_t entry_bytes = 8; // Name (an id, or a name's offset), OffsetToData
constexpr uint32_t name_is_string_flag = 0x80000000u;
constexpr uint32_t subdirectory_flag = 0x80000000u;
constexpr size_t data_entry_bytes = 16; // OffsetToData (an RVA), Size, CodePage, Reserved
constexpr size_t data_entry_size = 4;
} // namespace resource_directory
namespace base_relocation_block {
constexpr size_t page_rva = 0;
constexpr size_t block_size = 4;
constexpr size_t bytes = 8;
} // namespace base_relocation_block

// A file that is not a PE image, or whose headers are cut off; what() says which, briefly.
class FormatError : public Error {
  public:
    using Error::Error;
};

struct Section {
    std::string name; // up to 8 bytes, without the zero bytes that pad it
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t size_of_raw_data = 0;
    uint32_t pointer_to_raw_data = 0;
    size_t header = 0; // where its header lies in the file
};

// One resource of an image: where the resource directory places its data.
struct Resource {
    std::optional<uint16_t> id; // none for a resource known by a name
    uint16_t language = 0;
    uint64_t offset = 0; // of its data, in the file
    uint32_t size = 0;
};

struct DataDirectory {
    uint32_t virtual_address = 0; // a file offset for the security directory
    uint32_t size = 0;
};

// A read-only view of a PE32+ image's headers. The bytes stay the caller's.
class Image {
  public:
    // Throws FormatError when the headers or the section table are not in the bytes.
    Image(const unsigned char *data, size_t size);

    // Whether the optional header is PE32+ (the 64-bit form); the optional header's fields and
    // the data directories below read as 0 otherwise.
    bool is_pe32_plus() const {
        return pe32_plus_;
    }
    uint16_t machine() const;
    uint16_t characteristics() const;
    uint16_t subsystem() const;
    // A field of the optional header (optional_header::...).
    uint32_t optional_u32(size_t field) const;
    // Where the file header, the optional header and the section table lie in the file.
    size_t file_header_offset() const {
        return optional_ - file_header::bytes;
    }
    size_t optional_header_offset() const {
        return optional_;
    }
    size_t section_table_offset() const {
        return table_;
    }
    // The data directories the optional header declares and that fit in it.
    unsigned directory_count() const {
        return directories_;
    }
    // {0, 0} for a directory the image does not declare.
    DataDirectory directory(unsigned index) const;
    const std::vector<Section> &sections() const {
        return sections_;
    }
    // The section of that name, or null.
    const Section *section(const std::string &name) const;
    // The file offset of an RVA inside a section's raw data, or none; with `bytes`, of a range
    // that lies whole in one section's raw data and in the file.
    std::optional<uint64_t> file_offset(uint32_t rva) const;
    std::optional<uint64_t> file_offset(uint32_t rva, uint32_t bytes) const;
    // Throws FormatError naming what is cut off when the file ends before the headers, a
    // section's raw data or the certificate table end: the loader maps all of them.
    void check_complete() const;
    // Whether the export directory names `name` (an exact, case-sensitive match).
    bool exports(const std::string &name) const;
    // Every resource of the type with that id, each in each of its languages, in the order the
    // resource directory lists them (in a well-formed one the named ones first, then the ids in
    // ascending order). Empty when the image has none. Throws FormatError naming what is
    // damaged: a directory or data outside the file, a directory where data belongs or the
    // other way round, more resources than the file could hold.
    std::vector<Resource> resources(uint16_t type) const;

    bool contains(uint64_t offset, uint64_t bytes) const {
        return offset <= size_ && bytes <= size_ - offset;
    }
    // Bounds-checked little-endian reads at a file offset; throw FormatError.
    uint16_t u16(uint64_t offset) const;
    uint32_t u32(uint64_t offset) const;
    uint64_t u64(uint64_t offset) const;
    const unsigned char *data() const {
        return data_;
    }
    size_t size() const {
        return size_;
    }

  private:
    const unsigned char *data_;
    size_t size_;
    size_t optional_ = 0;
    size_t table_ = 0;
    bool pe32_plus_ = false;
    unsigned directories_ = 0;
    std::vector<Section> sections_;
};

} // namespace onefile::pe

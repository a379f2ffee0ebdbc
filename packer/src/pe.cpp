/*
 * Reads the headers, sections, exports and resources of a Windows PE image held in memory. The
 * constructor checks the basic structure and keeps the offsets and the section list that the other
 * methods build on. Tables are found by going from a data directory to a relative virtual address
 * (RVA), which file_offset turns into a position in the file. Reads of the integer fields go
 * through u16, u32 and u64, which throw FormatError rather than read past the end. The image keeps
 * only a pointer to the caller's bytes, so these must outlive it.
 */
#include "pe.hpp"

#include <algorithm>
#include <cstring>

#include "byte_order.hpp"

namespace onefile::pe {

namespace {

// Past the signature and the file header.
constexpr size_t optional_header_start = sizeof pe_signature + file_header::bytes;

} // namespace

Image::Image(const unsigned char *data, size_t size) : data_(data), size_(size) {
    // The size is tested first, so the two bytes are not read from a shorter file.
    if (!contains(0, dos_header::bytes) || data_[0] != 'M' || data_[1] != 'Z') {
        throw FormatError("no MZ header");
    }
    // Kept in 64 bits, so that adding header sizes to a huge offset cannot wrap around and pass
    // the range check.
    const uint64_t signature = u32(dos_header::e_lfanew);
    if (!contains(signature, optional_header_start)) {
        throw FormatError("no PE header, or the file is cut off before it");
    }
    if (std::memcmp(data_ + signature, pe_signature, sizeof pe_signature) != 0) {
        throw FormatError("no PE signature");
    }
    const uint64_t coff = signature + sizeof pe_signature;
    optional_ = static_cast<size_t>(coff + file_header::bytes);
    const uint16_t optional_bytes = u16(coff + file_header::size_of_optional_header);
    // The section table starts where the file header says the optional header ends. With the
    // signature at 0x80, the optional header is at 0x98, and a size of 0xF0 puts the table at
    // 0x188.
    table_ = optional_ + optional_bytes;
    const unsigned count = u16(coff + file_header::number_of_sections);
    if (!contains(table_, uint64_t{section_header::bytes} * count)) {
        throw FormatError("its section table is cut off");
    }
    // A PE32 image's optional header has other offsets: it is looked at no further.
    pe32_plus_ =
        optional_bytes >= optional_header::data_directories && u16(optional_) == pe32_plus_magic;
    // The directory count is the smaller of the declared number and what fits in the optional
    // header: with 240 bytes and directories from 112 on, (240 - 112) / 8 = 16. The size test
    // above keeps the subtraction from wrapping.
    if (pe32_plus_) {
        directories_ = static_cast<unsigned>(
            std::min<uint64_t>(u32(optional_ + optional_header::number_of_rva_and_sizes),
                               (optional_bytes - optional_header::data_directories) /
                                   optional_header::data_directory_bytes));
    }
    for (unsigned i = 0; i < count; ++i) {
        Section s;
        s.header = table_ + section_header::bytes * i;
        const char *name = reinterpret_cast<const char *>(data_ + s.header + section_header::name);
        // A name that fills all 8 bytes has no terminating zero, hence the bounded length.
        s.name.assign(name, strnlen(name, section_header::name_bytes));
        s.virtual_size = u32(s.header + section_header::virtual_size);
        s.virtual_address = u32(s.header + section_header::virtual_address);
        s.size_of_raw_data = u32(s.header + section_header::size_of_raw_data);
        s.pointer_to_raw_data = u32(s.header + section_header::pointer_to_raw_data);
        sections_.push_back(s);
    }
}

// The file header is the same in PE32 and PE32+, so this works for both, unlike subsystem and
// optional_u32.
uint16_t Image::machine() const {
    return u16(file_header_offset() + file_header::machine);
}

uint16_t Image::characteristics() const {
    return u16(file_header_offset() + file_header::characteristics);
}

uint16_t Image::subsystem() const {
    return pe32_plus_ ? u16(optional_ + optional_header::subsystem) : 0;
}

// Takes the field's offset from the start of the optional header. Zero stands for an image that is
// not PE32+, so a caller cannot tell it from a stored zero.
uint32_t Image::optional_u32(size_t field) const {
    return pe32_plus_ ? u32(optional_ + field) : 0;
}

// A directory the image does not have comes back as address 0 and size 0, which the callers here
// take as absent. Images that are not PE32+ have none.
DataDirectory Image::directory(unsigned index) const {
    if (index >= directories_) {
        return {};
    }
    const size_t at = optional_ + optional_header::data_directory(index);
    return {u32(at), u32(at + optional_header::data_directory_size)};
}

// The first section of that name, or null. The pointer leads into the image's own list and is
// valid only as long as that is.
const Section *Image::section(const std::string &name) const {
    for (const Section &s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Goes by the raw size, as only those bytes are in the file. For a section at RVA 0x1000 with
// 0x200 raw bytes at file offset 0x400, RVA 0x1010 gives 0x410 and 0x1200 gives nothing. The
// result may still lie past the end of a cut file, so callers must check it with contains.
std::optional<uint64_t> Image::file_offset(uint32_t rva) const {
    for (const Section &s : sections_) {
        if (rva >= s.virtual_address && rva - s.virtual_address < s.size_of_raw_data) {
            return uint64_t{s.pointer_to_raw_data} + (rva - s.virtual_address);
        }
    }
    return std::nullopt;
}

// Also requires the whole range to fit in the section and in the file. In a section at 0x1000 with
// 0x200 raw bytes, 0x20 bytes from 0x11F0 are refused, as only 0x10 are left. Comparing with the
// remainder avoids an overflow in rva + bytes.
std::optional<uint64_t> Image::file_offset(uint32_t rva, uint32_t bytes) const {
    for (const Section &s : sections_) {
        if (rva >= s.virtual_address && rva - s.virtual_address < s.size_of_raw_data &&
            bytes <= s.size_of_raw_data - (rva - s.virtual_address)) {
            const uint64_t offset = uint64_t{s.pointer_to_raw_data} + (rva - s.virtual_address);
            return contains(offset, bytes) ? std::optional<uint64_t>(offset) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The constructor accepts an image whose contents are cut off as long as its section table is
// there; this finds such a cut. Sections without raw data are skipped, since their file pointer
// means nothing.
void Image::check_complete() const {
    if (optional_u32(optional_header::size_of_headers) > size_) {
        throw FormatError("its headers are cut off");
    }
    for (const Section &s : sections_) {
        if (s.size_of_raw_data != 0 && !contains(s.pointer_to_raw_data, s.size_of_raw_data)) {
            throw FormatError("its section " + s.name + " is cut off");
        }
    }
    // Unlike the other directories, this one's address is a file offset and not an RVA, so it is
    // checked without file_offset.
    const DataDirectory certificates = directory(image_directory_entry_security);
    if (certificates.size != 0 && !contains(certificates.virtual_address, certificates.size)) {
        throw FormatError("its signature is cut off");
    }
}

// A missing or damaged export table counts as not exporting the name; nothing is thrown for it.
// Names are compared one by one, without relying on their order.
bool Image::exports(const std::string &name) const {
    const DataDirectory directory_entry = directory(image_directory_entry_export);
    if (directory_entry.virtual_address == 0) {
        return false;
    }
    const std::optional<uint64_t> table = file_offset(directory_entry.virtual_address);
    if (!table || !contains(*table, export_directory::bytes)) {
        return false;
    }
    const uint32_t names = u32(*table + export_directory::number_of_names);
    const std::optional<uint64_t> name_table =
        file_offset(u32(*table + export_directory::address_of_names));
    if (!name_table || !contains(*name_table, uint64_t{4} * names)) {
        return false;
    }
    for (uint32_t i = 0; i < names; ++i) {
        const std::optional<uint64_t> at = file_offset(u32(*name_table + 4ull * i));
        // The terminating zero is compared too, so "run_code" does not match "run_code2".
        if (at && contains(*at, name.size() + 1) &&
            std::memcmp(data_ + *at, name.c_str(), name.size() + 1) == 0) {
            return true;
        }
    }
    return false;
}

// Walks the three levels of the resource tree: type, name, language. Returns an empty list if the
// image has no resources or none of this type, but throws FormatError if the part it walks is
// damaged.
std::vector<Resource> Image::resources(uint16_t type) const {
    namespace rd = resource_directory;
    const DataDirectory root = directory(image_directory_entry_resource);
    if (root.virtual_address == 0) {
        return {};
    }
    // Offsets inside the resource directory count from its start.
    auto in_file = [&](uint64_t offset, uint32_t bytes) {
        const uint64_t rva = uint64_t{root.virtual_address} + offset;
        std::optional<uint64_t> at;
        // The sum can exceed 32 bits; casting it unchecked would wrap to an unrelated address.
        if (rva <= UINT32_MAX) {
            at = file_offset(static_cast<uint32_t>(rva), bytes);
        }
        if (!at) {
            throw FormatError("its resource directory lies outside the file");
        }
        return *at;
    };
    struct Entry {
        uint32_t name;
        uint32_t target;
    };
    // Reads one directory's entries, named ones first, then those with ids. The header is checked
    // alone to get the count, then together with the whole table, so a false count fails before
    // the loop.
    auto entries = [&](uint32_t offset) {
        const uint64_t header = in_file(offset, rd::bytes);
        const uint32_t count = uint32_t{u16(header + rd::number_of_named_entries)} +
                               u16(header + rd::number_of_id_entries);
        const uint64_t table = in_file(offset, rd::bytes + rd::entry_bytes * count) + rd::bytes;
        std::vector<Entry> out;
        for (uint32_t i = 0; i < count; ++i) {
            out.push_back({u32(table + rd::entry_bytes * i), u32(table + rd::entry_bytes * i + 4)});
        }
        return out;
    };
    // The top bit of the target tells a subdirectory from data; the rest is the offset from the
    // start of the resource directory.
    auto subdirectory = [](const Entry &entry) {
        if (!(entry.target & rd::subdirectory_flag)) {
            throw FormatError("its resource directory has data where a directory belongs");
        }
        return entry.target & ~rd::subdirectory_flag;
    };
    std::vector<Resource> found;
    for (const Entry &type_entry : entries(0)) {
        // The full 32 bits are compared, so a type named by a string, which has the top bit set,
        // never matches a 16-bit type.
        if (type_entry.name != type) {
            continue;
        }
        for (const Entry &name_entry : entries(subdirectory(type_entry))) {
            for (const Entry &language_entry : entries(subdirectory(name_entry))) {
                if (language_entry.target & rd::subdirectory_flag) {
                    throw FormatError("its resource directory has a directory where data belongs");
                }
                const uint64_t data = in_file(language_entry.target, rd::data_entry_bytes);
                Resource resource;
                // A resource named by a string keeps the default id.
                if (!(name_entry.name & rd::name_is_string_flag)) {
                    resource.id = static_cast<uint16_t>(name_entry.name);
                }
                resource.language = static_cast<uint16_t>(language_entry.name);
                resource.size = u32(data + rd::data_entry_size);
                // The data entry itself is found by an offset within the directory, but the
                // address it holds is an RVA, so it goes through file_offset and not in_file.
                const std::optional<uint64_t> at = file_offset(u32(data), resource.size);
                if (!at) {
                    throw FormatError("the data of a resource lies outside the file");
                }
                resource.offset = *at;
                // Each resource has a data entry of its own; directories that shared them over
                // and over could make the walk all but endless.
                if (found.size() >= size_ / rd::data_entry_bytes) {
                    throw FormatError("its resource directory lists more resources than it holds");
                }
                found.push_back(resource);
            }
        }
        // A type has one entry at the root, so the walk stops after the first match.
        break;
    }
    return found;
}

// Offsets are 64-bit here and in u32 and u64, so sums made by callers arrive whole and the range
// check sees their true value.
uint16_t Image::u16(uint64_t offset) const {
    if (!contains(offset, 2)) {
        throw FormatError("cut off");
    }
    return load_le<uint16_t>(data_ + offset);
}

uint32_t Image::u32(uint64_t offset) const {
    if (!contains(offset, 4)) {
        throw FormatError("cut off");
    }
    return load_le<uint32_t>(data_ + offset);
}

uint64_t Image::u64(uint64_t offset) const {
    if (!contains(offset, 8)) {
        throw FormatError("cut off");
    }
    return load_le<uint64_t>(data_ + offset);
}

} // namespace onefile::pe

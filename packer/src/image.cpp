#include "image.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <onefile/payload_format.h>

#include "build.hpp"
#include "error.hpp"
#include "pe_format.hpp"

namespace onefile {

namespace {

using namespace pe;
// Offsets inside the PE32+ optional header.
constexpr size_t opt_size_of_initialized_data = 8;
constexpr size_t opt_section_alignment = 32;
constexpr size_t opt_file_alignment = 36;
constexpr size_t opt_size_of_image = 56;
constexpr size_t opt_check_sum = 64;
constexpr size_t opt_number_of_rva_and_sizes = 108;
constexpr size_t opt_data_directories = 112;
// Offsets inside a section header.
constexpr size_t sec_virtual_size = 8;
constexpr size_t sec_virtual_address = 12;
constexpr size_t sec_size_of_raw_data = 16;
constexpr size_t sec_pointer_to_raw_data = 20;

uint16_t get16(const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t get32(const std::string &b, size_t at) {
    return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}
void put16(std::string &b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string &b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void append16(std::string &b, uint16_t v) {
    b.append(2, '\0');
    put16(b, b.size() - 2, v);
}
void append32(std::string &b, uint32_t v) {
    b.append(4, '\0');
    put32(b, b.size() - 4, v);
}

uint64_t align_up(uint64_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

const std::string rsrc_name(".rsrc\0\0\0", 8);
const std::string reloc_name(".reloc\0\0", 8);

Error unexpected(const std::string &why) {
    return Error("the linked launcher image is not laid out as expected: " + why);
}

struct ObjectSection {
    char name[8];
    uint32_t characteristics;
    std::string data;
};

struct ObjectSymbol {
    std::string name;
    int16_t section; // 1-based
    uint32_t value;
};

// A relocatable COFF object for x86-64 of data sections and external symbols
// only: no relocations, no timestamp.
std::string coff_object(const std::vector<ObjectSection> &sections,
                        const std::vector<ObjectSymbol> &symbols) {
    size_t raw = 20 + section_header_bytes * sections.size();
    std::string out;
    append16(out, image_file_machine_amd64);
    append16(out, static_cast<uint16_t>(sections.size()));
    append32(out, 0); // TimeDateStamp
    size_t symbol_table = raw;
    for (const ObjectSection &s : sections) {
        symbol_table += s.data.size();
    }
    append32(out, static_cast<uint32_t>(symbol_table));
    append32(out, static_cast<uint32_t>(symbols.size()));
    append16(out, 0); // SizeOfOptionalHeader
    append16(out, 0); // Characteristics
    for (const ObjectSection &s : sections) {
        out.append(s.name, 8);
        append32(out, 0); // VirtualSize
        append32(out, 0); // VirtualAddress
        append32(out, static_cast<uint32_t>(s.data.size()));
        append32(out, static_cast<uint32_t>(raw));
        append32(out, 0); // PointerToRelocations
        append32(out, 0); // PointerToLinenumbers
        append32(out, 0); // NumberOfRelocations, NumberOfLinenumbers
        append32(out, s.characteristics);
        raw += s.data.size();
    }
    for (const ObjectSection &s : sections) {
        out += s.data;
    }
    std::string strings;
    for (const ObjectSymbol &symbol : symbols) {
        // Every name here is longer than 8 bytes: it lives in the string table.
        append32(out, 0);
        append32(out, static_cast<uint32_t>(4 + strings.size()));
        strings += symbol.name;
        strings += '\0';
        append32(out, symbol.value);
        append16(out, static_cast<uint16_t>(symbol.section));
        append16(out, 0); // Type: not a function
        out += static_cast<char>(image_sym_class_external);
        out += '\0'; // NumberOfAuxSymbols
    }
    append32(out, static_cast<uint32_t>(4 + strings.size()));
    return out + strings;
}

void append_wide_text(ObjectSection &section, std::vector<ObjectSymbol> &symbols, const char *name,
                      const std::u16string &text) {
    symbols.push_back({name, 1, static_cast<uint32_t>(section.data.size())});
    for (char16_t unit : text) {
        append16(section.data, unit);
    }
    append16(section.data, 0);
}

// Adds `move` to the RVA of every data entry below the resource directory at
// `at` (an offset into `rsrc`); subdirectory offsets are relative to the
// section and stay.
void move_resource_data(std::string &rsrc, uint32_t at, uint32_t move, int depth) {
    if (depth > 8 || at + 16 > rsrc.size()) {
        throw unexpected("a damaged resource directory");
    }
    unsigned entries = get16(rsrc, at + 12) + get16(rsrc, at + 14);
    for (unsigned i = 0; i < entries; ++i) {
        size_t entry = at + 16 + 8ull * i;
        if (entry + 8 > rsrc.size()) {
            throw unexpected("a damaged resource directory");
        }
        uint32_t target = get32(rsrc, entry + 4);
        if (target & 0x80000000u) {
            move_resource_data(rsrc, target & 0x7FFFFFFFu, move, depth + 1);
        } else {
            if (target + 16ull > rsrc.size()) {
                throw unexpected("a damaged resource directory");
            }
            put32(rsrc, target, get32(rsrc, target) + move);
        }
    }
}

} // namespace

std::string launcher_object(const ExecutableTexts &texts) {
    ObjectSection rdata{{'.', 'r', 'd', 'a', 't', 'a', '\0', '\0'},
                        image_scn_cnt_initialized_data | image_scn_align_2bytes |
                            image_scn_mem_read,
                        {}};
    ObjectSection payload{{},
                          image_scn_cnt_initialized_data | image_scn_align_16bytes |
                              image_scn_mem_read,
                          std::string(payload_blob_start, '\0')};
    std::memcpy(payload.name, payload_section_name, 8);
    std::vector<ObjectSymbol> symbols;
    append_wide_text(rdata, symbols, company_name_symbol, texts.company);
    append_wide_text(rdata, symbols, product_name_symbol, texts.product);
    append_wide_text(rdata, symbols, version_text_symbol, texts.version);
    symbols.push_back({payload_length_symbol, 2, 0});
    symbols.push_back({cache_record_length_symbol, 2, 8});
    symbols.push_back({build_identity_symbol, 2, build_identity_start});
    symbols.push_back({payload_blob_symbol, 2, payload_blob_start});
    return coff_object({rdata, payload}, symbols);
}

LinkedImage::LinkedImage(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < 0x40 || bytes_[0] != 'M' || bytes_[1] != 'Z') {
        throw unexpected("no MZ header");
    }
    size_t pe = get32(bytes_, 0x3C);
    if (pe + 24 > bytes_.size() || bytes_.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
        throw unexpected("no PE header");
    }
    sections_ = get16(bytes_, pe + 6);
    optional_ = pe + 24;
    table_ = optional_ + get16(bytes_, pe + 20);
    if (table_ + section_header_bytes * sections_ > bytes_.size() ||
        optional_ + opt_data_directories > table_ || get16(bytes_, optional_) != pe32_plus_magic) {
        throw unexpected("not a PE32+ image");
    }
    section_alignment_ = get32(bytes_, optional_ + opt_section_alignment);
    file_alignment_ = get32(bytes_, optional_ + opt_file_alignment);
    if (section_alignment_ == 0 || file_alignment_ == 0) {
        throw unexpected("no alignment");
    }
    if (get32(bytes_, optional_ + opt_check_sum) != 0) {
        throw unexpected("the linker wrote a checksum");
    }
    payload_ = sections_;
    for (unsigned i = 0; i < sections_; ++i) {
        if (bytes_.compare(table_ + section_header_bytes * i, 8,
                           std::string(payload_section_name, 8)) == 0) {
            payload_ = i;
        }
    }
    if (payload_ == sections_) {
        throw unexpected("no payload section");
    }
    size_t header = table_ + section_header_bytes * payload_;
    payload_va_ = get32(bytes_, header + sec_virtual_address);
    payload_raw_ = get32(bytes_, header + sec_pointer_to_raw_data);
    if (get32(bytes_, header + sec_virtual_size) != payload_blob_start ||
        get32(bytes_, header + sec_size_of_raw_data) !=
            align_up(payload_blob_start, file_alignment_)) {
        throw unexpected("the payload section is not the placeholder");
    }
    // Behind the payload: only sections that nothing reaches but through the
    // data directories, back to back.
    uint32_t next_raw =
        payload_raw_ + static_cast<uint32_t>(align_up(payload_blob_start, file_alignment_));
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        size_t s = table_ + section_header_bytes * i;
        std::string name = bytes_.substr(s, 8);
        if (name != rsrc_name && name != reloc_name) {
            throw unexpected("section " + name.substr(0, name.find('\0')) +
                             " lies behind the payload");
        }
        if (get32(bytes_, s + sec_pointer_to_raw_data) != next_raw) {
            throw unexpected("the sections behind the payload are not back to back");
        }
        uint32_t va = get32(bytes_, s + sec_virtual_address);
        uint32_t raw_size = get32(bytes_, s + sec_size_of_raw_data);
        if (uint64_t{next_raw} + raw_size > bytes_.size()) {
            throw unexpected("a section behind the payload is cut off");
        }
        if (name == rsrc_name) {
            if (get32(bytes_, optional_ + opt_data_directories +
                                  8 * image_directory_entry_resource) != va) {
                throw unexpected("the resource directory is not at the start of .rsrc");
            }
        } else {
            // Base relocations name places in the image that hold addresses:
            // none of them may lie in a section that moves.
            for (uint32_t block = 0; block + 8 <= raw_size;) {
                uint32_t page = get32(bytes_, next_raw + block);
                uint32_t block_size = get32(bytes_, next_raw + block + 4);
                if (block_size == 0) {
                    break;
                }
                if (page >= payload_va_) {
                    throw unexpected("a base relocation behind the payload");
                }
                block += block_size;
            }
        }
        next_raw += get32(bytes_, s + sec_size_of_raw_data);
    }
    if (next_raw != bytes_.size()) {
        throw unexpected("data after the last section");
    }
    unsigned directories = get32(bytes_, optional_ + opt_number_of_rva_and_sizes);
    if (directories <= image_directory_entry_basereloc ||
        directories > (table_ - optional_ - opt_data_directories) / 8) {
        throw unexpected("not the usual data directories");
    }
    for (unsigned d = 0; d < directories; ++d) {
        uint32_t rva = get32(bytes_, optional_ + opt_data_directories + 8 * d);
        bool moved = rva >= payload_va_ && rva != 0;
        if (d == image_directory_entry_security ? rva != 0
                                                : moved && d != image_directory_entry_resource &&
                                                      d != image_directory_entry_basereloc) {
            throw unexpected("data directory " + std::to_string(d) + " lies behind the payload");
        }
    }
}

uint64_t LinkedImage::max_blob_bytes() const {
    uint64_t behind_va = 0;
    uint64_t behind_raw = 0;
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        size_t s = table_ + section_header_bytes * i;
        behind_va += align_up(get32(bytes_, s + sec_virtual_size), section_alignment_);
        behind_raw += get32(bytes_, s + sec_size_of_raw_data);
    }
    uint64_t fixed_va = payload_va_ + payload_blob_start + section_alignment_ + behind_va;
    uint64_t fixed_raw = payload_raw_ + payload_blob_start + file_alignment_ + behind_raw;
    return 0xFFFFFFFFull - std::max(fixed_va, fixed_raw);
}

LinkedImage::Placement LinkedImage::placement(uint64_t blob_bytes) const {
    if (blob_bytes > max_blob_bytes()) {
        throw Error("internal error: the blob does not fit the image");
    }
    uint64_t size = payload_blob_start + blob_bytes;
    Placement p;
    p.payload_raw_size = static_cast<uint32_t>(align_up(size, file_alignment_));
    p.move_va = static_cast<uint32_t>(align_up(size, section_alignment_) -
                                      align_up(payload_blob_start, section_alignment_));
    p.move_raw =
        p.payload_raw_size - static_cast<uint32_t>(align_up(payload_blob_start, file_alignment_));
    return p;
}

std::string LinkedImage::head(uint64_t blob_bytes, uint64_t record_bytes,
                              const std::string &identity_hex) const {
    if (identity_hex.size() != build_identity_digits) {
        throw Error("internal error: a build identity of " + std::to_string(identity_hex.size()) +
                    " digits");
    }
    const uint64_t payload_bytes = blob_bytes + record_bytes;
    Placement p = placement(payload_bytes);
    std::string head = bytes_.substr(0, blob_offset());
    size_t payload_header = table_ + section_header_bytes * payload_;
    put32(head, payload_header + sec_virtual_size,
          static_cast<uint32_t>(payload_blob_start + payload_bytes));
    put32(head, payload_header + sec_size_of_raw_data, p.payload_raw_size);
    uint32_t image_end =
        payload_va_ +
        static_cast<uint32_t>(align_up(payload_blob_start + payload_bytes, section_alignment_));
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        size_t s = table_ + section_header_bytes * i;
        put32(head, s + sec_virtual_address, get32(head, s + sec_virtual_address) + p.move_va);
        put32(head, s + sec_pointer_to_raw_data,
              get32(head, s + sec_pointer_to_raw_data) + p.move_raw);
        image_end = static_cast<uint32_t>(
            align_up(get32(head, s + sec_virtual_address) + get32(head, s + sec_virtual_size),
                     section_alignment_));
    }
    for (unsigned d : {image_directory_entry_resource, image_directory_entry_basereloc}) {
        size_t at = optional_ + opt_data_directories + 8 * d;
        if (get32(head, at) != 0) {
            put32(head, at, get32(head, at) + p.move_va);
        }
    }
    put32(head, optional_ + opt_size_of_image, image_end);
    put32(head, optional_ + opt_size_of_initialized_data,
          get32(head, optional_ + opt_size_of_initialized_data) + p.move_raw);
    for (int i = 0; i < 8; ++i) {
        head[payload_raw_ + i] = static_cast<char>(blob_bytes >> (8 * i));
        head[payload_raw_ + 8 + i] = static_cast<char>(record_bytes >> (8 * i));
    }
    head.replace(payload_raw_ + build_identity_start, build_identity_digits, identity_hex);
    return head;
}

std::string LinkedImage::tail(uint64_t blob_bytes, uint64_t record_bytes) const {
    Placement p = placement(blob_bytes + record_bytes);
    std::string tail(p.payload_raw_size - payload_blob_start - blob_bytes - record_bytes, '\0');
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        size_t s = table_ + section_header_bytes * i;
        std::string raw = bytes_.substr(get32(bytes_, s + sec_pointer_to_raw_data),
                                        get32(bytes_, s + sec_size_of_raw_data));
        if (bytes_.compare(s, 8, rsrc_name) == 0) {
            move_resource_data(raw, 0, p.move_va, 0);
        }
        tail += raw;
    }
    return tail;
}

} // namespace onefile

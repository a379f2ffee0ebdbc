#include "image.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <onefile/payload_format.h>

#include "build.hpp"
#include "error.hpp"
#include "byte_order.hpp"
#include "pe.hpp"

namespace onefile {

namespace {

using namespace pe;

uint64_t align_up(uint64_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

const std::string rsrc_name = ".rsrc";
const std::string reloc_name = ".reloc";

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
    size_t raw = file_header::bytes + section_header::bytes * sections.size();
    size_t symbol_table = raw;
    for (const ObjectSection &s : sections) {
        symbol_table += s.data.size();
    }
    // No timestamp, no optional header, no characteristics: zero.
    std::string out(file_header::bytes, '\0');
    store_le<uint16_t>(out, file_header::machine, image_file_machine_amd64);
    store_le<uint16_t>(out, file_header::number_of_sections,
                       static_cast<uint16_t>(sections.size()));
    store_le<uint32_t>(out, file_header::pointer_to_symbol_table,
                       static_cast<uint32_t>(symbol_table));
    store_le<uint32_t>(out, file_header::number_of_symbols, static_cast<uint32_t>(symbols.size()));
    for (const ObjectSection &s : sections) {
        // No addresses, relocations or line numbers in an object of plain data.
        std::string header(section_header::bytes, '\0');
        header.replace(section_header::name, section_header::name_bytes, s.name,
                       section_header::name_bytes);
        store_le<uint32_t>(header, section_header::size_of_raw_data,
                           static_cast<uint32_t>(s.data.size()));
        store_le<uint32_t>(header, section_header::pointer_to_raw_data, static_cast<uint32_t>(raw));
        store_le<uint32_t>(header, section_header::characteristics, s.characteristics);
        out += header;
        raw += s.data.size();
    }
    for (const ObjectSection &s : sections) {
        out += s.data;
    }
    std::string strings;
    for (const ObjectSymbol &symbol : symbols) {
        // Every name here is longer than 8 bytes: it lives in the string table.
        append_le<uint32_t>(out, 0);
        append_le<uint32_t>(out, static_cast<uint32_t>(4 + strings.size()));
        strings += symbol.name;
        strings += '\0';
        append_le<uint32_t>(out, symbol.value);
        append_le<uint16_t>(out, static_cast<uint16_t>(symbol.section));
        append_le<uint16_t>(out, 0); // Type: not a function
        out += static_cast<char>(image_sym_class_external);
        out += '\0'; // NumberOfAuxSymbols
    }
    append_le<uint32_t>(out, static_cast<uint32_t>(4 + strings.size()));
    return out + strings;
}

void append_wide_text(ObjectSection &section, std::vector<ObjectSymbol> &symbols, const char *name,
                      const std::u16string &text) {
    symbols.push_back({name, 1, static_cast<uint32_t>(section.data.size())});
    for (char16_t unit : text) {
        append_le<uint16_t>(section.data, unit);
    }
    append_le<uint16_t>(section.data, 0);
}

// Adds `move` to the RVA of every data entry below the resource directory at
// `at` (an offset into `rsrc`); subdirectory offsets are relative to the
// section and stay.
void move_resource_data(std::string &rsrc, uint32_t at, uint32_t move, int depth) {
    namespace rd = resource_directory;
    if (depth > 8 || at + rd::bytes > rsrc.size()) {
        throw unexpected("a damaged resource directory");
    }
    unsigned entries = load_le<uint16_t>(rsrc, at + rd::number_of_named_entries) +
                       load_le<uint16_t>(rsrc, at + rd::number_of_id_entries);
    for (unsigned i = 0; i < entries; ++i) {
        size_t entry = at + rd::bytes + rd::entry_bytes * i;
        if (entry + rd::entry_bytes > rsrc.size()) {
            throw unexpected("a damaged resource directory");
        }
        uint32_t target = load_le<uint32_t>(rsrc, entry + rd::entry_offset_to_data);
        if (target & rd::subdirectory_flag) {
            move_resource_data(rsrc, target & ~rd::subdirectory_flag, move, depth + 1);
        } else {
            if (target + uint64_t{rd::data_entry_bytes} > rsrc.size()) {
                throw unexpected("a damaged resource directory");
            }
            store_le<uint32_t>(rsrc, target, load_le<uint32_t>(rsrc, target) + move);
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
                          std::string(payload_blob_field, '\0')};
    std::memcpy(payload.name, payload_section_name, 8);
    std::vector<ObjectSymbol> symbols;
    append_wide_text(rdata, symbols, company_name_symbol, texts.company);
    append_wide_text(rdata, symbols, product_name_symbol, texts.product);
    append_wide_text(rdata, symbols, version_text_symbol, texts.version);
    symbols.push_back({payload_length_symbol, 2, payload_length_field});
    symbols.push_back({cache_record_length_symbol, 2, cache_record_length_field});
    symbols.push_back({build_identity_symbol, 2, build_identity_field});
    symbols.push_back({payload_blob_symbol, 2, payload_blob_field});
    return coff_object({rdata, payload}, symbols);
}

LinkedImage::LinkedImage(std::string bytes) : bytes_(std::move(bytes)) {
    std::optional<Image> read;
    try {
        read.emplace(reinterpret_cast<const unsigned char *>(bytes_.data()), bytes_.size());
    } catch (const FormatError &e) {
        throw unexpected(e.what());
    }
    const Image &image = *read;
    if (!image.is_pe32_plus()) {
        throw unexpected("not a PE32+ image");
    }
    optional_ = image.optional_header_offset();
    table_ = image.section_table_offset();
    sections_ = static_cast<unsigned>(image.sections().size());
    const unsigned directories = image.directory_count();
    section_alignment_ = image.optional_u32(optional_header::section_alignment);
    file_alignment_ = image.optional_u32(optional_header::file_alignment);
    if (section_alignment_ == 0 || file_alignment_ == 0) {
        throw unexpected("no alignment");
    }
    if (image.optional_u32(optional_header::check_sum) != 0) {
        throw unexpected("the linker wrote a checksum");
    }
    const Section *payload = image.section(payload_section_name);
    if (payload == nullptr) {
        throw unexpected("no payload section");
    }
    payload_ = static_cast<unsigned>(payload - image.sections().data());
    payload_va_ = payload->virtual_address;
    payload_raw_ = payload->pointer_to_raw_data;
    if (payload->virtual_size != payload_blob_field ||
        payload->size_of_raw_data != align_up(payload_blob_field, file_alignment_)) {
        throw unexpected("the payload section is not the placeholder");
    }
    // Behind the payload: only sections that nothing reaches but through the
    // data directories, back to back.
    uint32_t next_raw = payload_raw_ + payload->size_of_raw_data;
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        const Section &s = image.sections()[i];
        if (s.name != rsrc_name && s.name != reloc_name) {
            throw unexpected("section " + s.name + " lies behind the payload");
        }
        if (s.pointer_to_raw_data != next_raw) {
            throw unexpected("the sections behind the payload are not back to back");
        }
        if (!image.contains(next_raw, s.size_of_raw_data)) {
            throw unexpected("a section behind the payload is cut off");
        }
        if (s.name == rsrc_name) {
            if (image.directory(image_directory_entry_resource).virtual_address !=
                s.virtual_address) {
                throw unexpected("the resource directory is not at the start of .rsrc");
            }
        } else {
            // Base relocations name places in the image that hold addresses:
            // none of them may lie in a section that moves.
            namespace block = base_relocation_block;
            for (uint32_t at = 0; at + block::bytes <= s.size_of_raw_data;) {
                uint32_t page = image.u32(next_raw + at + block::page_rva);
                uint32_t size = image.u32(next_raw + at + block::block_size);
                if (size == 0) {
                    break;
                }
                if (page >= payload_va_) {
                    throw unexpected("a base relocation behind the payload");
                }
                at += size;
            }
        }
        next_raw += s.size_of_raw_data;
    }
    if (next_raw != bytes_.size()) {
        throw unexpected("data after the last section");
    }
    if (directories <= image_directory_entry_basereloc) {
        throw unexpected("not the usual data directories");
    }
    for (unsigned d = 0; d < directories; ++d) {
        uint32_t rva = image.directory(d).virtual_address;
        bool moved = rva >= payload_va_ && rva != 0;
        if (d == image_directory_entry_security ? rva != 0
                                                : moved && d != image_directory_entry_resource &&
                                                      d != image_directory_entry_basereloc) {
            throw unexpected("data directory " + std::to_string(d) + " lies behind the payload");
        }
    }
}

uint32_t LinkedImage::section_field(const std::string &bytes, unsigned index, size_t field) const {
    return load_le<uint32_t>(bytes, table_ + section_header::bytes * index + field);
}

uint64_t LinkedImage::max_blob_bytes() const {
    uint64_t behind_va = 0;
    uint64_t behind_raw = 0;
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        behind_va +=
            align_up(section_field(bytes_, i, section_header::virtual_size), section_alignment_);
        behind_raw += section_field(bytes_, i, section_header::size_of_raw_data);
    }
    uint64_t fixed_va = payload_va_ + payload_blob_field + section_alignment_ + behind_va;
    uint64_t fixed_raw = payload_raw_ + payload_blob_field + file_alignment_ + behind_raw;
    return 0xFFFFFFFFull - std::max(fixed_va, fixed_raw);
}

LinkedImage::Placement LinkedImage::placement(uint64_t blob_bytes) const {
    if (blob_bytes > max_blob_bytes()) {
        throw Error("internal error: the blob does not fit the image");
    }
    uint64_t size = payload_blob_field + blob_bytes;
    Placement p;
    p.payload_raw_size = static_cast<uint32_t>(align_up(size, file_alignment_));
    p.move_va = static_cast<uint32_t>(align_up(size, section_alignment_) -
                                      align_up(payload_blob_field, section_alignment_));
    p.move_raw =
        p.payload_raw_size - static_cast<uint32_t>(align_up(payload_blob_field, file_alignment_));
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
    auto section_at = [&](unsigned index, size_t field) {
        return table_ + section_header::bytes * index + field;
    };
    store_le<uint32_t>(head, section_at(payload_, section_header::virtual_size),
                       static_cast<uint32_t>(payload_blob_field + payload_bytes));
    store_le<uint32_t>(head, section_at(payload_, section_header::size_of_raw_data),
                       p.payload_raw_size);
    uint32_t image_end =
        payload_va_ +
        static_cast<uint32_t>(align_up(payload_blob_field + payload_bytes, section_alignment_));
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        const uint32_t va = section_field(head, i, section_header::virtual_address) + p.move_va;
        store_le<uint32_t>(head, section_at(i, section_header::virtual_address), va);
        store_le<uint32_t>(head, section_at(i, section_header::pointer_to_raw_data),
                           section_field(head, i, section_header::pointer_to_raw_data) +
                               p.move_raw);
        image_end = static_cast<uint32_t>(align_up(
            va + section_field(head, i, section_header::virtual_size), section_alignment_));
    }
    for (unsigned d : {image_directory_entry_resource, image_directory_entry_basereloc}) {
        size_t at = optional_ + optional_header::data_directories +
                    optional_header::data_directory_bytes * d;
        if (load_le<uint32_t>(head, at) != 0) {
            store_le<uint32_t>(head, at, load_le<uint32_t>(head, at) + p.move_va);
        }
    }
    store_le<uint32_t>(head, optional_ + optional_header::size_of_image, image_end);
    const size_t initialized = optional_ + optional_header::size_of_initialized_data;
    store_le<uint32_t>(head, initialized, load_le<uint32_t>(head, initialized) + p.move_raw);
    store_le<uint64_t>(head, payload_raw_ + payload_length_field, blob_bytes);
    store_le<uint64_t>(head, payload_raw_ + cache_record_length_field, record_bytes);
    head.replace(payload_raw_ + build_identity_field, build_identity_digits, identity_hex);
    return head;
}

std::string LinkedImage::tail(uint64_t blob_bytes, uint64_t record_bytes) const {
    Placement p = placement(blob_bytes + record_bytes);
    std::string tail(p.payload_raw_size - payload_blob_field - blob_bytes - record_bytes, '\0');
    for (unsigned i = payload_ + 1; i < sections_; ++i) {
        std::string raw =
            bytes_.substr(section_field(bytes_, i, section_header::pointer_to_raw_data),
                          section_field(bytes_, i, section_header::size_of_raw_data));
        if (bytes_.compare(table_ + section_header::bytes * i, rsrc_name.size() + 1,
                           rsrc_name.c_str(), rsrc_name.size() + 1) == 0) {
            move_resource_data(raw, 0, p.move_va, 0);
        }
        tail += raw;
    }
    return tail;
}

} // namespace onefile

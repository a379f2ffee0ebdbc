/*
 * Turns a prebuilt launcher executable into the bytes that go before and after a payload, with a
 * resource section added behind it. The constructor parses the image once and refuses layouts that
 * the later steps could not adjust. From the payload's size, placement works out where the
 * resources go and how far the sections behind the payload move. head and tail both build on it,
 * so they must be given the same blob and record sizes, and exactly that many bytes belong between
 * their results. Neither changes the stored image.
 */
#include "image.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <onefile/payload_format.h>

#include "byte_order.hpp"
#include "error.hpp"
#include "pe.hpp"

namespace onefile {

namespace {

using namespace pe;

// With an alignment of 0x200, 0x201 becomes 0x400 and 0x200 stays as it is. The alignment must not
// be 0, which the constructor checks before its first call; the sum is taken in 64 bits, so a
// 32-bit size near its limit does not wrap.
uint64_t align_up(uint64_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

const std::string rsrc_name = ".rsrc";
const std::string reloc_name = ".reloc";
constexpr uint32_t rsrc_characteristics = image_scn_cnt_initialized_data | image_scn_mem_read;

Error unexpected(const std::string &why) {
    return Error("the launcher image is not laid out as expected: " + why);
}

// Writes a build text into its zero-filled slot of the payload section.
void put_text(std::string &head, size_t at, const std::u16string &text) {
    // A text that would fill the slot is refused too, so at least one zero unit is left to end it.
    // Lengths count UTF-16 units of two bytes; a surrogate pair takes two.
    if (text.size() >= build_text_units) {
        throw Error("internal error: a build text longer than its slot");
    }
    for (size_t i = 0; i < text.size(); ++i) {
        store_le<uint16_t>(head, at + 2 * i, text[i]);
    }
}

} // namespace

LauncherImage::LauncherImage(std::string bytes, const ExecutableTexts &texts, std::string icon,
                             std::string startup_image)
    : bytes_(std::move(bytes)), texts_(texts), icon_(std::move(icon)),
      startup_image_(std::move(startup_image)) {
    // The parser reads bytes_, as the parameter has been moved from. The optional lets it be built
    // inside the try and used after it.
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
    file_header_ = image.file_header_offset();
    optional_ = image.optional_header_offset();
    table_ = image.section_table_offset();
    sections_ = image.sections();
    section_alignment_ = image.optional_u32(optional_header::section_alignment);
    file_alignment_ = image.optional_u32(optional_header::file_alignment);
    if (section_alignment_ == 0 || file_alignment_ == 0) {
        throw unexpected("no alignment");
    }
    // head and tail change the file without computing a checksum, so the field must already be 0,
    // which means none.
    if (image.optional_u32(optional_header::check_sum) != 0) {
        throw unexpected("the linker wrote a checksum");
    }
    // head adds a section of this name and overwrites the resource directory entry; it does not
    // merge with existing resources.
    if (image.section(rsrc_name) != nullptr ||
        image.directory(image_directory_entry_resource).virtual_address != 0) {
        throw unexpected("it has resources of its own");
    }
    // The resource section's header goes into the table, in the room the headers leave.
    const uint64_t first_raw =
        image.sections().empty()
            ? bytes_.size()
            : std::min_element(image.sections().begin(), image.sections().end(),
                               [](const Section &a, const Section &b) {
                                   return a.pointer_to_raw_data < b.pointer_to_raw_data;
                               })
                  ->pointer_to_raw_data;
    // The + 1 is the new header: at 40 bytes each, 6 sections need 7 * 40 = 280 bytes from table_.
    // They must end within the declared header size and before the first section's data, or head
    // would write over that data.
    const uint64_t table_end = table_ + uint64_t{section_header::bytes} * (sections_.size() + 1);
    if (table_end > image.optional_u32(optional_header::size_of_headers) || table_end > first_raw) {
        throw unexpected("no room for one more section header");
    }
    const Section *payload = image.section(payload_section_name);
    if (payload == nullptr) {
        throw unexpected("no payload section");
    }
    payload_ = static_cast<unsigned>(payload - image.sections().data());
    payload_va_ = payload->virtual_address;
    payload_raw_ = payload->pointer_to_raw_data;
    // The section must reach at least to where the blob starts, fill its raw size exactly once
    // rounded up, and have a length of 0, so an executable that already holds a blob is refused.
    if (payload->virtual_size < payload_blob_field ||
        payload->size_of_raw_data != align_up(payload->virtual_size, file_alignment_) ||
        image.u64(payload_raw_ + payload_length_field) != 0) {
        throw unexpected("the payload section is not the empty one of a prebuilt image");
    }
    // Behind the payload: only sections that nothing reaches but through the
    // data directories, back to back.
    uint32_t next_raw = payload_raw_ + payload->size_of_raw_data;
    for (unsigned i = payload_ + 1; i < sections_.size(); ++i) {
        const Section &s = sections_[i];
        if (s.name != reloc_name) {
            throw unexpected("section " + s.name + " lies behind the payload");
        }
        if (s.pointer_to_raw_data != next_raw) {
            throw unexpected("the sections behind the payload are not back to back");
        }
        if (!image.contains(next_raw, s.size_of_raw_data)) {
            throw unexpected("a section behind the payload is cut off");
        }
        // Base relocations name places in the image that hold addresses:
        // none of them may lie in a section that moves.
        namespace block = base_relocation_block;
        // Each block starts with its page address and its own size, header included, which leads
        // to the next block; a size of 0 is taken as padding after the last one.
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
        next_raw += s.size_of_raw_data;
    }
    // tail writes out only the resources and the sections walked above, so bytes appended to the
    // image would be lost.
    if (next_raw != bytes_.size()) {
        throw unexpected("data after the last section");
    }
    const unsigned directories = image.directory_count();
    // head writes the resource and base relocation entries, so the table must include index 5, the
    // latter: at least 6 entries.
    if (directories <= image_directory_entry_basereloc) {
        throw unexpected("not the usual data directories");
    }
    for (unsigned d = 0; d < directories; ++d) {
        uint32_t rva = image.directory(d).virtual_address;
        bool moved = rva >= payload_va_ && rva != 0;
        // The security entry holds a file offset, not an address, and a signature would not match
        // the changed file, so it must be empty. Other entries may be 0 or point before the
        // payload; only the base relocation entry may point behind it, because head shifts that
        // one.
        if (d == image_directory_entry_security ? rva != 0
                                                : moved && d != image_directory_entry_basereloc) {
            throw unexpected("data directory " + std::to_string(d) + " lies behind the payload");
        }
    }
    // Only the size is wanted here, so the address is given as 0. tail builds the section again
    // with its real address, and the size must come out the same, since placement and head rely on
    // this one.
    resources_bytes_ =
        static_cast<uint32_t>(resource_section(texts_, icon_, startup_image_, 0).size());
}

uint64_t LauncherImage::blob_offset() const {
    return payload_raw_ + payload_blob_field;
}

uint64_t LauncherImage::max_blob_bytes() const {
    uint64_t behind_va = align_up(resources_bytes_, section_alignment_);
    uint64_t behind_raw = align_up(resources_bytes_, file_alignment_);
    for (unsigned i = payload_ + 1; i < sections_.size(); ++i) {
        behind_va += align_up(sections_[i].virtual_size, section_alignment_);
        behind_raw += sections_[i].size_of_raw_data;
    }
    // Rounding up the payload adds less than one alignment unit, so a whole unit is set aside for
    // it in both sums. The larger sum decides, which keeps addresses and file offsets within 32
    // bits.
    uint64_t fixed_va = payload_va_ + payload_blob_field + section_alignment_ + behind_va;
    uint64_t fixed_raw = payload_raw_ + payload_blob_field + file_alignment_ + behind_raw;
    return 0xFFFFFFFFull - std::max(fixed_va, fixed_raw);
}

LauncherImage::Placement LauncherImage::placement(uint64_t payload_bytes) const {
    if (payload_bytes > max_blob_bytes()) {
        throw Error("internal error: the blob does not fit the image");
    }
    const uint64_t size = payload_blob_field + payload_bytes;
    Placement p;
    // With alignments 0x200 and 0x1000, payload_va_ 0x5000, payload_raw_ 0x3000 and a size of
    // 0x2100, the raw size is 0x2200, resources_va 0x8000 and resources_raw 0x5200.
    p.payload_raw_size = static_cast<uint32_t>(align_up(size, file_alignment_));
    p.resources_va = static_cast<uint32_t>(payload_va_ + align_up(size, section_alignment_));
    p.resources_raw = payload_raw_ + p.payload_raw_size;
    p.move_va = 0;
    p.move_raw = 0;
    if (payload_ + 1 < sections_.size()) {
        // One distance serves all the sections behind the payload, so they keep their spacing.
        // Continuing the example, resources of 0x450 bytes put the next section at 0x9000; if it
        // was at 0x6000, move_va is 0x3000. The differences are modulo 2^32, so adding them gives
        // the right place even for a move down.
        p.move_va =
            static_cast<uint32_t>(p.resources_va + align_up(resources_bytes_, section_alignment_) -
                                  sections_[payload_ + 1].virtual_address);
        p.move_raw =
            static_cast<uint32_t>(p.resources_raw + align_up(resources_bytes_, file_alignment_) -
                                  sections_[payload_ + 1].pointer_to_raw_data);
    }
    return p;
}

std::string LauncherImage::head(uint64_t blob_bytes, uint64_t record_bytes,
                                const std::string &identity_hex, const StartValues &start) const {
    // The replace below must swap equal lengths; any other length would shift every byte after the
    // identity.
    if (identity_hex.size() != build_identity_digits) {
        throw Error("internal error: a build identity of " + std::to_string(identity_hex.size()) +
                    " digits");
    }
    const uint64_t payload_bytes = blob_bytes + record_bytes;
    const Placement p = placement(payload_bytes);
    // The copy ends where the blob begins, so the fields set below are all patched in place and
    // its length must not change.
    std::string head = bytes_.substr(0, blob_offset());
    auto header_at = [&](unsigned index, size_t field) {
        return table_ + section_header::bytes * index + field;
    };

    // The two lengths are stored apart, while the section's size covers both together.
    store_le<uint64_t>(head, payload_raw_ + payload_length_field, blob_bytes);
    store_le<uint64_t>(head, payload_raw_ + cache_record_length_field, record_bytes);
    store_le<uint64_t>(head, payload_raw_ + main_kind_field, start.main_kind);
    store_le<uint64_t>(head, payload_raw_ + startup_window_field, start.startup_window);
    store_le<uint64_t>(head, payload_raw_ + content_bytes_field, start.content_bytes);
    store_le<uint64_t>(head, payload_raw_ + content_entries_field, start.content_entries);
    head.replace(payload_raw_ + build_identity_field, build_identity_digits, identity_hex);
    put_text(head, payload_raw_ + company_name_field, texts_.company);
    put_text(head, payload_raw_ + product_name_field, texts_.product);
    put_text(head, payload_raw_ + version_text_field, texts_.version);

    const uint32_t old_payload_raw_size = sections_[payload_].size_of_raw_data;
    store_le<uint32_t>(head, header_at(payload_, section_header::virtual_size),
                       static_cast<uint32_t>(payload_blob_field + payload_bytes));
    store_le<uint32_t>(head, header_at(payload_, section_header::size_of_raw_data),
                       p.payload_raw_size);
    // The sections behind the payload move one place down the table and further into the
    // image; the resource section takes the place they leave.
    uint32_t image_end =
        static_cast<uint32_t>(p.resources_va + align_up(resources_bytes_, section_alignment_));
    // Headers are read from bytes_, not from head, so one already overwritten is never copied on.
    // If nothing lies behind the payload, the loop does not run and image_end stays at the end of
    // the resources.
    for (unsigned i = static_cast<unsigned>(sections_.size()); i-- > payload_ + 1;) {
        head.replace(header_at(i + 1, 0), section_header::bytes, bytes_, header_at(i, 0),
                     section_header::bytes);
        const uint32_t va = sections_[i].virtual_address + p.move_va;
        store_le<uint32_t>(head, header_at(i + 1, section_header::virtual_address), va);
        store_le<uint32_t>(head, header_at(i + 1, section_header::pointer_to_raw_data),
                           sections_[i].pointer_to_raw_data + p.move_raw);
        image_end = std::max(image_end, static_cast<uint32_t>(align_up(
                                            va + sections_[i].virtual_size, section_alignment_)));
    }
    const unsigned rsrc = payload_ + 1;
    // Starting from zeros pads the short name and leaves the header fields that are not set below
    // at 0.
    std::string header(section_header::bytes, '\0');
    header.replace(section_header::name, rsrc_name.size(), rsrc_name);
    store_le<uint32_t>(header, section_header::virtual_size, resources_bytes_);
    store_le<uint32_t>(header, section_header::virtual_address, p.resources_va);
    store_le<uint32_t>(header, section_header::size_of_raw_data,
                       static_cast<uint32_t>(align_up(resources_bytes_, file_alignment_)));
    store_le<uint32_t>(header, section_header::pointer_to_raw_data, p.resources_raw);
    store_le<uint32_t>(header, section_header::characteristics, rsrc_characteristics);
    head.replace(header_at(rsrc, 0), section_header::bytes, header);
    store_le<uint16_t>(head, file_header_ + file_header::number_of_sections,
                       static_cast<uint16_t>(sections_.size() + 1));

    const size_t resources =
        optional_ + optional_header::data_directory(image_directory_entry_resource);
    store_le<uint32_t>(head, resources, p.resources_va);
    store_le<uint32_t>(head, resources + optional_header::data_directory_size, resources_bytes_);
    const size_t relocations =
        optional_ + optional_header::data_directory(image_directory_entry_basereloc);
    // An entry of 0 means the image has no base relocations and must stay 0, not become an address
    // by adding the move.
    if (load_le<uint32_t>(head, relocations) != 0) {
        store_le<uint32_t>(head, relocations, load_le<uint32_t>(head, relocations) + p.move_va);
    }
    store_le<uint32_t>(head, optional_ + optional_header::size_of_image, image_end);
    const size_t initialized = optional_ + optional_header::size_of_initialized_data;
    // Replaces the old payload's share with the new one and adds the resources; the moved sections
    // keep their sizes. For example, 0x3000 - 0x200 + 0x2200 + 0x600 = 0x5600.
    store_le<uint32_t>(head, initialized,
                       load_le<uint32_t>(head, initialized) - old_payload_raw_size +
                           p.payload_raw_size +
                           static_cast<uint32_t>(align_up(resources_bytes_, file_alignment_)));
    return head;
}

std::string LauncherImage::tail(uint64_t blob_bytes, uint64_t record_bytes) const {
    const Placement p = placement(blob_bytes + record_bytes);
    // Zeros fill the payload section up to its raw size: 0x2200 raw bytes holding 0x2100 leave
    // 0x100.
    std::string tail(p.payload_raw_size - payload_blob_field - blob_bytes - record_bytes, '\0');
    // Resource data entries hold image addresses, so the section is built for its final place.
    std::string resources = resource_section(texts_, icon_, startup_image_, p.resources_va);
    resources.resize(align_up(resources.size(), file_alignment_), '\0');
    tail += resources;
    // These sections are copied unchanged: the constructor made sure that their relocation pages
    // lie before the payload, where nothing moves.
    for (unsigned i = payload_ + 1; i < sections_.size(); ++i) {
        tail += bytes_.substr(sections_[i].pointer_to_raw_data, sections_[i].size_of_raw_data);
    }
    return tail;
}

} // namespace onefile

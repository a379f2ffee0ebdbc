/*
 * Builds the inputs the host tests work on and reads back what they produce: repeatable file
 * content, a small PE file around a payload, and the leaves of a resource directory.
 * file_resources resolves addresses through the PE image and hands the tree walk to
 * resource_leaves, which checks offsets against the bytes before it reads them. The remaining
 * functions start programs and look them up in PATH. Nothing is shared between calls, so they can
 * be used in any order.
 */
#include "support.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <onefile/payload_format.h>

#include "byte_order.hpp"
#include "pe.hpp"

namespace onefile::test {

std::string pseudo_random_bytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A zero state would stay zero through the shifts and give nothing but 'a'. Seeds 0 and 1
    // therefore produce the same bytes.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < size; ++i) {
        // A xorshift step; the shifts drop high bits, so x must stay 32 bits wide. Seed 1 becomes
        // 8193, stays so after the right shift, then becomes 270369, whose remainder by 16 is 1:
        // the first byte is 'b'.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Small alphabet: compressible, but not to nothing.
        out[i] = static_cast<char>('a' + (x % 16));
    }
    return out;
}

std::string fake_pe(const std::string &blob, const std::string &record) {
    using namespace pe;
    // The headers follow each other without gaps: signature at 0x40, file header at 0x44, optional
    // header at 0x58, section table at 0x148. Its single 40-byte entry ends at 0x170, below the
    // raw data at 0x200. Tests use these offsets as plain numbers, so a change here must be made
    // there too.
    const size_t signature = dos_header::bytes;
    const size_t coff = signature + sizeof pe_signature;
    const size_t optional = coff + file_header::bytes;
    const size_t optional_bytes = 0xF0; // 16 data directories
    const size_t section = optional + optional_bytes;
    const uint32_t raw = 0x200;
    std::string pe(raw, '\0');
    pe[0] = 'M', pe[1] = 'Z';
    store_le<uint32_t>(pe, dos_header::e_lfanew, signature);
    std::memcpy(&pe[signature], pe_signature, sizeof pe_signature);
    store_le<uint16_t>(pe, coff + file_header::machine, image_file_machine_amd64);
    store_le<uint16_t>(pe, coff + file_header::number_of_sections, 1);
    store_le<uint16_t>(pe, coff + file_header::size_of_optional_header, optional_bytes);
    store_le<uint16_t>(pe, optional + optional_header::magic, pe32_plus_magic);
    store_le<uint32_t>(pe, optional + optional_header::size_of_headers, raw);
    store_le<uint16_t>(pe, optional + optional_header::subsystem, 3);
    store_le<uint32_t>(pe, optional + optional_header::number_of_rva_and_sizes, 16);
    // The zeroed start holds the length fields; the blob begins right after it, and the record
    // right after the blob.
    std::string payload(payload_blob_field, '\0');
    store_le<uint64_t>(payload, payload_length_field, blob.size());
    store_le<uint64_t>(payload, cache_record_length_field, record.size());
    payload += blob + record;
    std::memcpy(&pe[section + section_header::name], payload_section_name,
                section_header::name_bytes);
    const auto size = static_cast<uint32_t>(payload.size());
    store_le<uint32_t>(pe, section + section_header::virtual_size, size);
    store_le<uint32_t>(pe, section + section_header::virtual_address, 0x1000);
    // The exact size, not rounded up to a file alignment, so losing even the last byte of the file
    // cuts into the section.
    store_le<uint32_t>(pe, section + section_header::size_of_raw_data, size);
    store_le<uint32_t>(pe, section + section_header::pointer_to_raw_data, raw);
    return pe + payload;
}

std::string utf16le(const std::u16string &text) {
    std::string out;
    for (char16_t unit : text) {
        append_le<uint16_t>(out, unit);
    }
    return out;
}

std::vector<ResourceLeaf> resource_leaves(const std::string &bytes, size_t directory,
                                          const std::function<uint64_t(uint32_t)> &offset_of) {
    auto at = [&](uint64_t offset, size_t size) {
        // Written as a subtraction because offset + size could wrap around; the first condition
        // keeps the subtraction from going below zero.
        if (offset > bytes.size() || size > bytes.size() - offset) {
            throw std::runtime_error("a resource directory lies outside the bytes");
        }
        return static_cast<size_t>(offset);
    };
    auto entries = [&](uint32_t offset) {
        const size_t header = at(directory + offset, 16);
        // The header counts named entries and id entries separately, but they lie in one array, so
        // the sum covers both.
        const unsigned count =
            load_le<uint16_t>(bytes, header + 12) + load_le<uint16_t>(bytes, header + 14);
        // Checked again now that the count is known: three entries need 16 + 8 * 3 = 40 bytes.
        at(header, 16 + 8 * count);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (unsigned i = 0; i < count; ++i) {
            out.emplace_back(load_le<uint32_t>(bytes, header + 16 + 8 * i),
                             load_le<uint32_t>(bytes, header + 20 + 8 * i));
        }
        return out;
    };
    std::vector<ResourceLeaf> leaves;
    // The levels are type, name and language, with offsets counted from the directory's start. The
    // high bit marks a subdirectory and is masked off before use. The depth is fixed at three, so
    // a directory pointing back to itself can't cause an endless walk.
    for (auto [type, types] : entries(0)) {
        for (auto [name, names] : entries(types & 0x7FFFFFFF)) {
            for (auto [language, entry] : entries(names & 0x7FFFFFFF)) {
                ResourceLeaf leaf{type, name, language, at(directory + entry, 16), 0, 0};
                leaf.size = load_le<uint32_t>(bytes, leaf.entry + 4);
                // The data entry starts with an RVA, not an offset, hence the conversion. The size
                // is read first because the bounds check needs it.
                leaf.data = at(offset_of(load_le<uint32_t>(bytes, leaf.entry)), leaf.size);
                leaves.push_back(leaf);
            }
        }
    }
    return leaves;
}

std::vector<ResourceLeaf> file_resources(const std::string &file) {
    const pe::Image image(reinterpret_cast<const unsigned char *>(file.data()), file.size());
    auto offset_of = [&](uint32_t rva) {
        std::optional<uint64_t> offset = image.file_offset(rva);
        if (!offset) {
            throw std::runtime_error("an RVA outside every section");
        }
        return *offset;
    };
    const uint32_t directory = image.directory(pe::image_directory_entry_resource).virtual_address;
    // A zero address means the file has no resources, which gives an empty list; offset_of would
    // throw for an address outside every section.
    return directory == 0 ? std::vector<ResourceLeaf>{}
                          : resource_leaves(file, offset_of(directory), offset_of);
}

Ran run(const std::vector<std::string> &argv, const fs::path &directory,
        const std::map<std::string, std::string> &environment) {
    test_support::RunOptions options;
    options.directory = directory;
    options.environment = environment;
    options.capture_err = true;
    return test_support::run_program(argv, options);
}

fs::path find_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // The first match in PATH order wins. Empty parts are skipped, so the current directory is
        // never searched by accident.
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return fs::path(dir) / name;
        }
    }
    return {};
}

bool in_path(const std::string &name) {
    return !find_in_path(name).empty();
}

} // namespace onefile::test

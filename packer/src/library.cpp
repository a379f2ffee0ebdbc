#include "library.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "error.hpp"
#include "pe_format.hpp"
#include "inspect.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

using namespace pe;

// The one export the launcher calls, by the name it looks up.
constexpr char entry_point_name[] = "run_code";

class PeView {
  public:
    PeView(const unsigned char *data, size_t size) : data_(data), size_(size) {}
    bool has(uint64_t offset, uint64_t bytes) const {
        return offset <= size_ && bytes <= size_ - offset;
    }
    uint16_t u16(uint64_t at) const {
        return has(at, 2) ? static_cast<uint16_t>(data_[at] | data_[at + 1] << 8) : 0;
    }
    uint32_t u32(uint64_t at) const {
        return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16;
    }
    const unsigned char *at(uint64_t offset) const {
        return data_ + offset;
    }
    size_t size() const {
        return size_;
    }

  private:
    const unsigned char *data_;
    size_t size_;
};

// The file offset of an RVA, through the section table; 0 when no section holds it.
uint64_t file_offset(const PeView &pe, uint64_t table, unsigned sections, uint32_t rva) {
    for (unsigned i = 0; i < sections; ++i) {
        uint64_t s = table + 40ull * i;
        uint32_t va = pe.u32(s + 12);
        uint32_t extent = std::max(pe.u32(s + 8), pe.u32(s + 16));
        if (rva >= va && rva - va < extent) {
            return pe.u32(s + 20) + static_cast<uint64_t>(rva - va);
        }
    }
    return 0;
}

} // namespace

void check_main_library(const std::string &path) {
    MappedFile file(path);
    PeView pe(file.data(), file.size());
    auto fail = [&](const std::string &why) {
        return Error(printable_bytes(path) + ": the main library " + why);
    };
    if (!pe.has(0, 0x40) || pe.at(0)[0] != 'M' || pe.at(0)[1] != 'Z') {
        throw fail("is not a Windows library (no MZ header)");
    }
    uint64_t header = pe.u32(0x3C);
    if (!pe.has(header, 24) || std::memcmp(pe.at(header), "PE\0\0", 4) != 0) {
        throw fail("is not a Windows library (no PE header)");
    }
    uint16_t machine = pe.u16(header + 4);
    unsigned sections = pe.u16(header + 6);
    uint64_t optional = header + 24;
    uint64_t table = optional + pe.u16(header + 20);
    if (machine != image_file_machine_amd64 || pe.u16(optional) != pe32_plus_magic) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", machine);
        throw fail(std::string("is not for x86-64 (machine 0x") + hex + ")");
    }
    if (!(pe.u16(header + 22) & image_file_dll)) {
        throw fail("is a program, not a library (DLL)");
    }
    const char *no_export = "does not export run_code";
    if (pe.u32(optional + 108) <= image_directory_entry_export) {
        throw fail(no_export);
    }
    uint32_t export_rva = pe.u32(optional + 112 + 8 * image_directory_entry_export);
    uint64_t directory = export_rva ? file_offset(pe, table, sections, export_rva) : 0;
    if (directory == 0 || !pe.has(directory, 40)) {
        throw fail(no_export);
    }
    uint32_t names = pe.u32(directory + 24);
    uint64_t name_table = file_offset(pe, table, sections, pe.u32(directory + 32));
    for (uint32_t i = 0; name_table != 0 && i < names; ++i) {
        uint64_t name = file_offset(pe, table, sections, pe.u32(name_table + 4ull * i));
        if (name != 0 && pe.has(name, sizeof entry_point_name) &&
            std::memcmp(pe.at(name), entry_point_name, sizeof entry_point_name) == 0) {
            return;
        }
    }
    throw fail(no_export);
}

} // namespace onefile

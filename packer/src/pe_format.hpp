// PE and COFF field values that onefile-pack writes and checks, by their names in Microsoft's PE
// format documentation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace onefile::pe {

constexpr uint16_t image_file_machine_amd64 = 0x8664;
constexpr uint16_t image_file_dll = 0x2000;
constexpr uint16_t pe32_plus_magic = 0x20B;
constexpr uint32_t image_scn_cnt_initialized_data = 0x00000040;
constexpr uint32_t image_scn_align_2bytes = 0x00200000;
constexpr uint32_t image_scn_align_16bytes = 0x00500000;
constexpr uint32_t image_scn_mem_read = 0x40000000;
constexpr uint8_t image_sym_class_external = 2;
constexpr unsigned image_directory_entry_export = 0;
constexpr unsigned image_directory_entry_resource = 2;
constexpr unsigned image_directory_entry_security = 4;
constexpr unsigned image_directory_entry_basereloc = 5;
constexpr size_t section_header_bytes = 40;
constexpr size_t symbol_bytes = 18;

} // namespace onefile::pe

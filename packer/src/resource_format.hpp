// The layouts of the resources onefile-pack writes and reads, by their Windows names: the
// types, .ico files and icon groups, and version blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace onefile {

constexpr uint16_t rt_icon = 3;
constexpr uint16_t rt_rcdata = 10;
constexpr uint16_t rt_group_icon = 14;
constexpr uint16_t rt_version = 16;
constexpr uint16_t rt_manifest = 24;
// The resource id of the version block, the one GetFileVersionInfoW reads.
constexpr uint16_t vs_version_info = 1;

// An .ico file's ICONDIR header (idReserved 0, idType 1, idCount) and its directory entries;
// GRPICONDIR and GRPICONDIRENTRY of an icon group take the same fields, with the image's
// resource id (nId, 2 bytes) in place of its file offset (dwImageOffset, 4 bytes).
constexpr size_t icon_header_bytes = 6;
constexpr size_t icon_header_type_field = 2;
constexpr size_t icon_header_count_field = 4;
constexpr uint16_t icon_type = 1;
constexpr size_t icon_entry_bytes = 16;
constexpr size_t icon_entry_size_field = 8; // dwBytesInRes
constexpr size_t icon_entry_offset_field = 12;
constexpr size_t group_entry_bytes = 14;
constexpr size_t group_entry_id_field = 12;

// A version block node: wLength, wValueLength, wType, then the key; the key, the value and each
// child start at a multiple of 4 from the block's start.
constexpr size_t version_node_header_bytes = 6;
constexpr size_t version_node_value_length_field = 2;
constexpr size_t version_node_type_field = 4;
constexpr uint16_t version_node_text = 1; // wType: the value is text, its length in UTF-16 units
constexpr size_t version_alignment = 4;

// VS_FIXEDFILEINFO: its constant fields and where the file version lies in it.
constexpr uint32_t vs_ffi_signature = 0xFEEF04BD;
constexpr uint32_t vs_ffi_strucversion = 0x00010000;
constexpr uint32_t vs_ffi_fileflagsmask = 0x3F;
constexpr uint32_t vos_nt_windows32 = 0x00040004;
constexpr uint32_t vft_app = 1;
constexpr size_t fixed_file_info_bytes = 52;
constexpr size_t fixed_file_version_ms_field = 8;
constexpr size_t fixed_file_version_ls_field = 12;

} // namespace onefile

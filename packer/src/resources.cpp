/*
 * Builds the bytes of a resource section in memory and checks the icon file that may go into it.
 * The resources are first gathered in one list: icon images with their group, the start-up image,
 * the version block and the manifest. The layout is then done in two passes, one that assigns an
 * offset to each directory and data entry and one that writes them in the same order. The offsets
 * are right only while both passes walk the same containers in the same order. The icon code reads
 * offsets and sizes straight from the file, so check_icon has to accept the content before
 * resource_section gets it.
 */
#include "resources.hpp"

#include <map>
#include <vector>

#include <onefile/payload_format.h>

#include "byte_order.hpp"
#include "error.hpp"
#include "pe.hpp"
#include "resource_format.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// The one language.
constexpr uint16_t lang_en_us = 0x0409;
// The code page of the version block's texts: UTF-16.
constexpr uint16_t code_page_utf16 = 1200;
// Resource data starts at a multiple of 8, as the resource compilers place it.
constexpr size_t data_alignment = 8;

// One leaf of the resource tree. The layout code keys its maps by the address of these objects, so
// a list of them must not grow or move once its offsets are being assigned.
struct Resource {
    uint16_t type;
    uint16_t id;
    std::string data;
};

// The outer modulo turns a full step into none: at alignment 4, a size of 6 gets 2 bytes, while a
// size of 8 gets 0 and not 4.
void pad_to(std::string &bytes, size_t alignment) {
    bytes.append((alignment - bytes.size() % alignment) % alignment, '\0');
}

// Writes the units in little-endian order whatever the host's order is, and ends them with a zero
// unit, which the keys and the text values of a version block both carry.
std::string utf16_text(const std::u16string &text) {
    std::string out;
    for (char16_t unit : text) {
        append_le<uint16_t>(out, unit);
    }
    append_le<uint16_t>(out, 0);
    return out;
}

// One node of the version block: wLength, wValueLength, wType, the key, the value, the
// children, each of the last three at a multiple of 4.
std::string version_node(const std::u16string &key, const std::string &value, uint16_t value_length,
                         bool text, const std::vector<std::string> &children) {
    std::string node(version_node_header_bytes, '\0');
    node += utf16_text(key);
    pad_to(node, version_alignment);
    node += value;
    // Padding goes before a child and not after it, so a node's own length leaves out the bytes
    // that align its next sibling; those count towards the parent.
    for (const std::string &child : children) {
        pad_to(node, version_alignment);
        node += child;
    }
    // The lengths can be stored only now that the children are in place. The field has 16 bits, so
    // a node has to stay below 65536 bytes, children included.
    store_le<uint16_t>(node, 0, static_cast<uint16_t>(node.size()));
    store_le<uint16_t>(node, version_node_value_length_field, value_length);
    store_le<uint16_t>(node, version_node_type_field, text ? version_node_text : 0);
    return node;
}

// The value length counts UTF-16 units with the terminator, not bytes: "1.0" gives 4, though its
// value takes 8 bytes.
std::string version_string(const std::u16string &key, const std::u16string &value) {
    return version_node(key, utf16_text(value), static_cast<uint16_t>(value.size() + 1), true, {});
}

std::string version_block(const ExecutableTexts &texts) {
    const auto &v = texts.version_numbers;
    const uint32_t most = v[0] << 16 | v[1];
    const uint32_t least = v[2] << 16 | v[3];
    std::string fixed;
    // The order is that of VS_FIXEDFILEINFO. The version pair stands twice, first as the file
    // version and then as the product version. The 13 fields of 4 bytes make up
    // fixed_file_info_bytes, 52.
    for (uint32_t field : {vs_ffi_signature, vs_ffi_strucversion, most, least, most, least,
                           vs_ffi_fileflagsmask, 0u, vos_nt_windows32, vft_app, 0u, 0u, 0u}) {
        append_le<uint32_t>(fixed, field);
    }
    // Language and code page must match the key of the string table below: 0x0409 and 1200, which
    // is 0x04B0, give "040904B0". Readers build that key from this pair to find the texts, so
    // change both together.
    std::string translation;
    append_le<uint16_t>(translation, lang_en_us);
    append_le<uint16_t>(translation, code_page_utf16);
    const std::string strings =
        version_node(u"StringFileInfo", "", 0, true,
                     {version_node(u"040904B0", "", 0, true,
                                   {version_string(u"CompanyName", texts.company),
                                    version_string(u"FileDescription", texts.product),
                                    version_string(u"FileVersion", texts.version),
                                    version_string(u"ProductName", texts.product),
                                    version_string(u"ProductVersion", texts.version)})});
    // The translation is binary, so its value length is in bytes (4) and its type is 0, unlike the
    // text nodes.
    const std::string variables =
        version_node(u"VarFileInfo", "", 0, true,
                     {version_node(u"Translation", translation,
                                   static_cast<uint16_t>(translation.size()), false, {})});
    return version_node(u"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), false,
                        {strings, variables});
}

// The icon's images, each a resource of its own, and the group that lists them.
void add_icon(std::vector<Resource> &resources, const std::string &icon) {
    // Relies on check_icon having accepted the content: the count, sizes and offsets are used here
    // as they stand.
    const unsigned count = load_le<uint16_t>(icon, icon_header_count_field);
    // The group header has the same three fields as the file's header, so it is copied whole,
    // count included.
    std::string group = icon.substr(0, icon_header_bytes);
    for (unsigned i = 0; i < count; ++i) {
        const size_t entry = icon_header_bytes + icon_entry_bytes * i;
        const uint32_t size = load_le<uint32_t>(icon, entry + icon_entry_size_field);
        const uint32_t offset = load_le<uint32_t>(icon, entry + icon_entry_offset_field);
        // Ids start at 1. The count has 16 bits, so the last id is at most 65535 and the cast
        // loses nothing.
        const auto id = static_cast<uint16_t>(i + 1);
        resources.push_back({rt_icon, id, icon.substr(offset, size)});
        // The first 12 bytes of an entry are the same in both formats. Only the 4-byte file offset
        // gives way to the 2-byte id, which turns 16 bytes into 14.
        group += icon.substr(entry, group_entry_id_field);
        append_le<uint16_t>(group, id);
    }
    resources.push_back({rt_group_icon, 1, group});
}

// A resource directory of id entries, each with its target: an offset in the section, with the
// subdirectory flag where it names a directory.
std::string directory(const std::vector<std::pair<uint16_t, uint32_t>> &entries) {
    namespace rd = pe::resource_directory;
    // The zeroed header leaves the count of named entries at 0. The entries are written in the
    // order given, so callers pass them with ascending ids.
    std::string out(rd::bytes, '\0');
    store_le<uint16_t>(out, rd::number_of_id_entries, static_cast<uint16_t>(entries.size()));
    for (const auto &[id, target] : entries) {
        append_le<uint32_t>(out, id);
        append_le<uint32_t>(out, target);
    }
    return out;
}

// Has to agree with the length of what directory() returns for as many entries, since the offsets
// are computed from this before anything is written.
size_t directory_bytes(size_t entries) {
    return pe::resource_directory::bytes + pe::resource_directory::entry_bytes * entries;
}

} // namespace

// Returned as it stands, with the XML declaration as its very first characters, because XML allows
// nothing before it. The asInvoker level starts the program with the caller's rights and no
// elevation prompt. Without the supportedOS entries Windows reports an older version to the
// program, and the dependency selects version 6 of the common controls.
std::string application_manifest() {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <!-- Windows Vista -->
      <supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>
      <!-- Windows 7 -->
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <!-- Windows 8 -->
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
      <!-- Windows 8.1 -->
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
      <!-- Windows 10 and 11 -->
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
</assembly>
)";
}

void check_icon(const std::string &path, const std::string &data) {
    auto bad = [&](const char *why) {
        return Error(printable_bytes(path) + ": not a usable Windows icon (.ico) file: " + why);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // The length test has to come first, as it guards the two reads after it.
    if (data.size() < icon_header_bytes || load_le<uint16_t>(p) != 0 ||
        load_le<uint16_t>(p + icon_header_type_field) != icon_type) {
        throw bad("no icon header");
    }
    unsigned count = load_le<uint16_t>(p + icon_header_count_field);
    if (count == 0) {
        throw bad("it holds no images");
    }
    // Makes sure that the loop below can read each entry in full: 3 images need 6 + 48 = 54 bytes.
    if (data.size() < icon_header_bytes + uint64_t{icon_entry_bytes} * count) {
        throw bad("its image directory is cut off");
    }
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char *e = p + icon_header_bytes + icon_entry_bytes * i;
        // Held in 64 bits so that the sum below cannot wrap. In 32 bits an offset of 0xFFFFFFF0
        // and a size of 0x20 would add up to 0x10 and pass.
        uint64_t size = load_le<uint32_t>(e + icon_entry_size_field);
        uint64_t offset = load_le<uint32_t>(e + icon_entry_offset_field);
        if (size == 0 || offset + size > data.size()) {
            throw bad("an image lies outside the file");
        }
    }
}

std::string resource_section(const ExecutableTexts &texts, const std::string &icon,
                             const std::string &startup_image, uint32_t section_rva) {
    std::vector<Resource> resources;
    if (!icon.empty()) {
        add_icon(resources, icon);
    }
    if (!startup_image.empty()) {
        resources.push_back({rt_rcdata, startup_image_resource_id, startup_image});
    }
    resources.push_back({rt_version, vs_version_info, version_block(texts)});
    resources.push_back({rt_manifest, 1, application_manifest()});
    // Types in ascending order, ids in ascending order within each, as a directory needs.
    std::map<uint16_t, std::vector<const Resource *>> by_type;
    // Stores pointers into the list, which is complete at this point. Ids stay ascending within a
    // type because add_icon appended them that way.
    for (const Resource &resource : resources) {
        by_type[resource.type].push_back(&resource);
    }

    // Three levels (type, id, language), then the data entries, then the data.
    namespace rd = pe::resource_directory;
    // From here on, offset is the place of the next part, counted from the section's start. With
    // just a version block and a manifest, and the PE sizes of 16 bytes a directory, 8 an entry
    // and 16 a data entry, the root takes 32 bytes, the type directories start at 32 and 56, the
    // language directories at 80 and 104, the data entries at 128 and 144, and the data at 160.
    size_t offset = directory_bytes(by_type.size());
    std::map<uint16_t, size_t> type_directory;
    for (const auto &[type, members] : by_type) {
        type_directory[type] = offset;
        offset += directory_bytes(members.size());
    }
    std::map<const Resource *, size_t> language_directory;
    std::map<const Resource *, size_t> data_entry;
    for (const Resource &resource : resources) {
        language_directory[&resource] = offset;
        offset += directory_bytes(1);
    }
    for (const Resource &resource : resources) {
        data_entry[&resource] = offset;
        offset += rd::data_entry_bytes;
    }

    std::string section;
    std::vector<std::pair<uint16_t, uint32_t>> types;
    // The flag marks a target as another directory. The language level leaves it out, so its
    // targets are read as data entries.
    for (const auto &[type, members] : by_type) {
        types.emplace_back(type,
                           static_cast<uint32_t>(type_directory[type]) | rd::subdirectory_flag);
    }
    section += directory(types);
    for (const auto &[type, members] : by_type) {
        std::vector<std::pair<uint16_t, uint32_t>> ids;
        for (const Resource *resource : members) {
            ids.emplace_back(resource->id, static_cast<uint32_t>(language_directory[resource]) |
                                               rd::subdirectory_flag);
        }
        section += directory(ids);
    }
    for (const Resource &resource : resources) {
        section += directory({{lang_en_us, static_cast<uint32_t>(data_entry[&resource])}});
    }
    std::string data;
    for (const Resource &resource : resources) {
        pad_to(data, data_alignment);
        // The data starts where the layout pass ended, so offset must not change after that pass.
        // This position is taken after the padding, so it is where the resource's first byte will
        // lie.
        const size_t at = offset + data.size();
        // OffsetToData (an RVA), Size, CodePage, Reserved.
        append_le<uint32_t>(section, static_cast<uint32_t>(section_rva + at));
        // The exact size, without the padding that may follow the data.
        append_le<uint32_t>(section, static_cast<uint32_t>(resource.data.size()));
        append_le<uint32_t>(section, 0);
        append_le<uint32_t>(section, 0);
        data += resource.data;
    }
    return section + data;
}

} // namespace onefile

#include "program_resources.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "byte_order.hpp"
#include "error.hpp"
#include "inspect.hpp"
#include "pe.hpp"
#include "resource_format.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// What a reader of the program's resources throws; what() says what is damaged.
using Damaged = pe::FormatError;

Error damaged(const std::string &path, const Damaged &e) {
    return Error(printable_bytes(path) + ": the main's resources are damaged: " + e.what());
}

size_t align_up(size_t offset, size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// As VerQueryValueW matches the keys of a version block: ASCII letters in any case.
bool same_key(const std::u16string &key, const std::u16string &known) {
    auto upper = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    if (key.size() != known.size()) {
        return false;
    }
    for (size_t i = 0; i < key.size(); ++i) {
        if (upper(key[i]) != upper(known[i])) {
            return false;
        }
    }
    return true;
}

// A version block: the resource's data, read through bounds-checked offsets from its start.
class VersionBlock {
  public:
    VersionBlock(const pe::Image &image, const pe::Resource &resource)
        : image_(image), base_(resource.offset), size_(resource.size) {}

    struct Node {
        std::u16string key;
        size_t value = 0;       // where the value starts
        size_t value_bytes = 0; // as wValueLength and wType declare it; may overrun a text node
        size_t children = 0;    // where the first child starts
        size_t end = 0;         // behind the node
    };

    // The node at `at`, which must end by `limit` (its parent's end).
    Node node(size_t at, size_t limit) const {
        if (at > limit || limit - at < version_node_header_bytes) {
            throw Damaged("a block of its version resource is cut off");
        }
        const size_t length = u16(at);
        if (length < version_node_header_bytes || length > limit - at) {
            throw Damaged("a block of its version resource is cut off");
        }
        Node node;
        node.end = at + length;
        size_t key = at + version_node_header_bytes;
        for (;; key += 2) {
            if (node.end - key < 2) {
                throw Damaged("a key of its version resource is not terminated");
            }
            const char16_t unit = u16(key);
            if (unit == 0) {
                break;
            }
            node.key += unit;
        }
        node.value = std::min(align_up(key + 2, version_alignment), node.end);
        const size_t value_length = u16(at + version_node_value_length_field);
        node.value_bytes = u16(at + version_node_type_field) == version_node_text ? 2 * value_length
                                                                                  : value_length;
        node.children =
            std::min(align_up(node.value + node.value_bytes, version_alignment), node.end);
        return node;
    }

    // The children of a node, in order. Zero bytes behind the last one are padding.
    std::vector<Node> children(const Node &parent) const {
        std::vector<Node> out;
        for (size_t at = parent.children; parent.end - at >= 2 && u16(at) != 0;) {
            out.push_back(node(at, parent.end));
            at = std::min(align_up(out.back().end, version_alignment), parent.end);
        }
        return out;
    }

    // The first child of that key, or none.
    std::optional<Node> child(const Node &parent, const std::u16string &key) const {
        for (const Node &node : children(parent)) {
            if (same_key(node.key, key)) {
                return node;
            }
        }
        return std::nullopt;
    }

    // A String node's text: up to its terminator or the node's end, whatever wValueLength says
    // (resource compilers disagree on whether it counts units or bytes).
    std::u16string text(const Node &node) const {
        std::u16string out;
        for (size_t at = node.value; node.end - at >= 2; at += 2) {
            const char16_t unit = u16(at);
            if (unit == 0) {
                break;
            }
            out += unit;
        }
        return out;
    }

    size_t size() const {
        return size_;
    }
    uint16_t u16(size_t at) const {
        return image_.u16(base_ + at);
    }
    uint32_t u32(size_t at) const {
        return image_.u32(base_ + at);
    }

  private:
    const pe::Image &image_;
    uint64_t base_;
    size_t size_;
};

// The string table the texts come from: the first translation's, else the first one.
std::optional<VersionBlock::Node> string_table(const VersionBlock &block,
                                               const VersionBlock::Node &root) {
    const std::optional<VersionBlock::Node> strings = block.child(root, u"StringFileInfo");
    if (!strings) {
        return std::nullopt;
    }
    const std::vector<VersionBlock::Node> tables = block.children(*strings);
    if (tables.empty()) {
        return std::nullopt;
    }
    const std::optional<VersionBlock::Node> variables = block.child(root, u"VarFileInfo");
    const std::optional<VersionBlock::Node> translation =
        variables ? block.child(*variables, u"Translation") : std::nullopt;
    // Each translation is a language and a code page; a table's key is both in hex.
    if (translation && translation->value_bytes >= 4 &&
        translation->end - translation->value >= 4) {
        char key[9];
        std::snprintf(key, sizeof key, "%04x%04x", block.u16(translation->value),
                      block.u16(translation->value + 2));
        const std::u16string wanted(key, key + 8);
        for (const VersionBlock::Node &table : tables) {
            if (same_key(table.key, wanted)) {
                return table;
            }
        }
    }
    return tables.front();
}

} // namespace

std::string program_icon(const std::string &path) {
    MappedFile file(path);
    try {
        const pe::Image image(file.data(), file.size());
        const std::vector<pe::Resource> groups = image.resources(rt_group_icon);
        if (groups.empty()) {
            return "";
        }
        const pe::Resource &group = groups.front();
        if (group.size < icon_header_bytes || image.u16(group.offset) != 0 ||
            image.u16(group.offset + icon_header_type_field) != icon_type) {
            throw Damaged("its first icon group has no icon header");
        }
        const unsigned count = image.u16(group.offset + icon_header_count_field);
        if (count == 0) {
            throw Damaged("its first icon group lists no images");
        }
        if (group.size < icon_header_bytes + uint64_t{group_entry_bytes} * count) {
            throw Damaged("its first icon group is cut off");
        }
        // Each id's image in the group's own language where it has one, as the loader looks
        // there first, else in its first language.
        std::map<uint16_t, const pe::Resource *> images;
        const std::vector<pe::Resource> all_images = image.resources(rt_icon);
        for (const pe::Resource &candidate : all_images) {
            if (candidate.id) {
                const pe::Resource *&best = images[*candidate.id];
                if (best == nullptr ||
                    (best->language != group.language && candidate.language == group.language)) {
                    best = &candidate;
                }
            }
        }
        // As an .ico file: the header, a directory entry for each image, then the images.
        std::string icon(image.data() + group.offset,
                         image.data() + group.offset + icon_header_bytes);
        std::string data;
        const size_t first_image = icon_header_bytes + icon_entry_bytes * count;
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t entry = group.offset + icon_header_bytes + group_entry_bytes * i;
            const uint16_t id = image.u16(entry + group_entry_id_field);
            const auto found = images.find(id);
            if (found == images.end() || found->second->size == 0) {
                throw Damaged("its first icon group names image " + std::to_string(id) +
                              ", which it does not hold");
            }
            const pe::Resource &picture = *found->second;
            // An image named over and over could make the icon larger than any memory.
            if (picture.size > file.size() - data.size()) {
                throw Damaged("its first icon group names more image data than the file holds");
            }
            icon.append(image.data() + entry, image.data() + entry + icon_entry_size_field);
            append_le<uint32_t>(icon, picture.size);
            append_le<uint32_t>(icon, static_cast<uint32_t>(first_image + data.size()));
            data.append(image.data() + picture.offset,
                        image.data() + picture.offset + picture.size);
        }
        return icon + data;
    } catch (const Damaged &e) {
        throw damaged(path, e);
    }
}

ProgramVersion program_version(const std::string &path) {
    MappedFile file(path);
    try {
        const pe::Image image(file.data(), file.size());
        const pe::Resource *resource = nullptr;
        const std::vector<pe::Resource> versions = image.resources(rt_version);
        for (const pe::Resource &candidate : versions) {
            if (candidate.id == vs_version_info) {
                resource = &candidate;
                break;
            }
        }
        ProgramVersion version;
        if (resource == nullptr) {
            return version;
        }
        version.found = true;
        const VersionBlock block(image, *resource);
        const VersionBlock::Node root = block.node(0, block.size());
        if (!same_key(root.key, u"VS_VERSION_INFO")) {
            throw Damaged("its version resource is not a VS_VERSION_INFO block");
        }
        if (root.value_bytes != 0) {
            if (root.value_bytes < fixed_file_info_bytes ||
                root.end - root.value < fixed_file_info_bytes) {
                throw Damaged("the fixed file information of its version resource is cut off");
            }
            if (block.u32(root.value) != vs_ffi_signature) {
                throw Damaged("the fixed file information of its version resource has no "
                              "signature");
            }
            const uint32_t most = block.u32(root.value + fixed_file_version_ms_field);
            const uint32_t least = block.u32(root.value + fixed_file_version_ls_field);
            version.file_version =
                std::array<unsigned, 4>{most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF};
        }
        if (const std::optional<VersionBlock::Node> table = string_table(block, root)) {
            if (const std::optional<VersionBlock::Node> company =
                    block.child(*table, u"CompanyName")) {
                version.company = block.text(*company);
            }
            if (const std::optional<VersionBlock::Node> product =
                    block.child(*table, u"ProductName")) {
                version.product = block.text(*product);
            }
        }
        return version;
    } catch (const Damaged &e) {
        throw damaged(path, e);
    }
}

} // namespace onefile

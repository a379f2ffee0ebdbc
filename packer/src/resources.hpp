// The resource section onefile-pack writes into every executable: the application manifest,
// the version block with the build's texts, the icon and the start-up image when given.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace onefile {

struct ExecutableTexts {
    std::u16string company;
    std::u16string product;
    std::u16string version;
    std::array<unsigned, 4> version_numbers{};
};

// Where each text came from, for the messages that refuse one: empty for an option given, else
// what gave it, such as " (from the version resource of app/tool.exe)".
struct TextSources {
    std::string company;
    std::string product;
    std::string version;
};

std::string application_manifest();

// Checks that a file is a Windows .ico file (header and directory); throws Error.
void check_icon(const std::string &path, const std::string &data);

// The raw data of a `.rsrc` section that will lie at `section_rva`: the manifest (type 24,
// id 1), the version block (type 16, id 1) and, with `icon` (a checked .ico file's content),
// its images (type 3, ids 1 to n) and their group (type 14, id 1), with `startup_image` (a
// checked BMP or PNG file's content) that image (type 10, startup_image_resource_id), all in US
// English. Its size does not depend on `section_rva`.
std::string resource_section(const ExecutableTexts &texts, const std::string &icon,
                             const std::string &startup_image, uint32_t section_rva);

} // namespace onefile

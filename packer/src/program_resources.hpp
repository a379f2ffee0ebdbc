// What a program main's own resources give the executable when no option says otherwise: its
// icon, and the version and texts of its version block.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace onefile {

// The program's first icon group, in the order of its resource directory (the icon Windows
// shows for the file), with its images, as the content of an .ico file; empty when it has none.
// Throws Error naming the program and what is damaged.
std::string program_icon(const std::string &path);

// What the program's version block (VS_VERSION_INFO, resource id 1, as GetFileVersionInfoW
// finds it) holds; all none when it has none. The texts come from the string table of the
// first translation that VarFileInfo\Translation lists, else from the first table.
struct ProgramVersion {
    bool found = false; // whether the program has a version block at all
    std::optional<std::array<unsigned, 4>> file_version; // VS_FIXEDFILEINFO's dwFileVersionMS/LS
    std::optional<std::u16string> company;               // CompanyName
    std::optional<std::u16string> product;               // ProductName
};

// Throws Error naming the program and what is damaged.
ProgramVersion program_version(const std::string &path);

} // namespace onefile

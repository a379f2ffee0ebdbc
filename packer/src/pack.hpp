// The pack command: application folder in, one-file executable out.
#pragma once

#include <string>

#include "payload.hpp"

namespace onefile {

struct PackOptions {
    std::string app_dir;
    std::string main_library;
    std::string company;
    std::string product;
    std::string version;
    std::string output;
    std::string icon;             // optional .ico file
    std::string launcher_library; // optional; default beside onefile-pack
    CompressionOptions compression;
    bool quiet = false;
};

// Checks everything, packs, and renames the finished executable into place.
// On failure throws Error and leaves no output file and no temporary file.
void pack_command(const PackOptions &options);

} // namespace onefile

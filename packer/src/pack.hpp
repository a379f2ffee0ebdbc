// The pack command: application folder in, one-file executable out.
#pragma once

#include <optional>
#include <string>

#include "cache.hpp"
#include "kind.hpp"
#include "payload.hpp"

namespace onefile {

struct PackOptions {
    std::string app_dir;
    std::string main_library;
    // None where the option is not given: a program main's version resource gives it.
    std::optional<std::string> company;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::string output;
    std::string icon; // optional .ico file; without it a program main's own icon
    bool startup_window = false;
    std::string startup_image;  // optional BMP or PNG file, with startup_window
    std::string launcher_image; // optional; default: the kind's, beside onefile-pack
    // --console or --windowed; without either a program main's own kind, else windowed.
    std::optional<ExecutableKind> kind;
    CompressionOptions compression;
    CacheOptions cache;
    bool quiet = false;
};

// Checks everything, packs, and renames the finished executable into place.
// On failure throws Error and leaves no output file and no temporary file.
void pack_command(const PackOptions &options);

// pack_command without the check that the main library is an x86-64 DLL
// exporting run_code: the end-to-end tests pack such files on purpose, to see
// the launcher refuse them.
void pack_with_any_main_library(const PackOptions &options);

} // namespace onefile

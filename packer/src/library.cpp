/*
 * Decides from a main file's PE headers how it can be started, and refuses one that cannot be. The
 * file is mapped and parsed once, then tested in order: machine first, then the DLL flag, then the
 * subsystem of a program or the export of a library.
 */
#include "library.hpp"

#include <cstdio>

#include "error.hpp"
#include "inspect.hpp"
#include "pe.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// The one export the launcher calls, by the name it looks up.
constexpr char entry_point_name[] = "run_code";

} // namespace

MainInfo check_main(const std::string &path) {
    MappedFile file(path);
    auto fail = [&](const std::string &why) {
        return Error(printable_bytes(path) + ": the main " + why);
    };
    std::optional<pe::Image> image;
    try {
        // Built inside an optional because parsing throws, while the image is still needed after
        // the try block.
        image.emplace(file.data(), file.size());
    } catch (const pe::FormatError &e) {
        throw fail(std::string("is not a Windows library or program (") + e.what() + ")");
    }
    if (image->machine() != pe::image_file_machine_amd64 || !image->is_pe32_plus()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", image->machine());
        throw fail(std::string("is not for x86-64 (machine 0x") + hex + ")");
    }
    // Without the DLL flag the main is a program, so no export is looked for.
    if (!(image->characteristics() & pe::image_file_dll)) {
        const uint16_t subsystem = image->subsystem();
        if (subsystem == windowed_subsystem) {
            return {main_kind_program, ExecutableKind::windowed};
        }
        if (subsystem == console_subsystem) {
            return {main_kind_program, ExecutableKind::console};
        }
        throw fail("is a program for subsystem " + std::to_string(subsystem) +
                   ", neither a console nor a windowed one");
    }
    if (!image->exports(entry_point_name)) {
        throw fail("library does not export run_code");
    }
    // The empty kind lets the packer fall back to windowed unless an option says otherwise.
    return {main_kind_library, std::nullopt};
}

} // namespace onefile

// The two kinds of one-file executable: the same launcher linked for Windows'
// GUI subsystem, which gets no console of its own, or for its console
// subsystem, which shares the console it is started from. Each has its prebuilt image.
#pragma once

#include <cstdint>

#include <onefile/payload_format.h>

namespace onefile {

enum class ExecutableKind { windowed, console };

// The optional header's Subsystem field of each kind.
constexpr uint16_t windowed_subsystem = 2; // IMAGE_SUBSYSTEM_WINDOWS_GUI
constexpr uint16_t console_subsystem = 3;  // IMAGE_SUBSYSTEM_WINDOWS_CUI

// The prebuilt launcher image of a kind; the build names them alike (src/CMakeLists.txt).
inline const char *launcher_image_name(ExecutableKind kind) {
    return kind == ExecutableKind::console ? "launcher-console.exe" : "launcher-windowed.exe";
}

// What `list` and the pack summary call the main's kind (<onefile/payload_format.h>).
inline const char *main_kind_name(uint64_t main_kind) {
    return main_kind == main_kind_program ? "program" : "library";
}

// What `list` calls a kind.
inline const char *kind_name(ExecutableKind kind) {
    return kind == ExecutableKind::console ? "console" : "windowed";
}

} // namespace onefile

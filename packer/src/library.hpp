// What onefile-pack checks of the main library before it packs it.
#pragma once

#include <optional>
#include <string>

#include "kind.hpp"

namespace onefile {

// What the main is, as its PE header tells: a library the child loads, or a
// program the launcher starts, with the kind its Subsystem field gives.
struct MainInfo {
    uint64_t main_kind; // main_kind_library or main_kind_program (<onefile/payload_format.h>)
    std::optional<ExecutableKind> program_kind;
};

// Throws Error naming the problem when the file at `path` is not a PE32+
// image for x86-64, is a DLL that does not export `run_code` by name (the
// launcher could load it but not start it), or is a program for neither the
// console nor the windowed subsystem.
MainInfo check_main(const std::string &path);

} // namespace onefile

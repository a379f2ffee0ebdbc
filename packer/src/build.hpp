// What a pack starts from: the prebuilt launcher image of a kind, and the version numbers.
#pragma once

#include <array>
#include <string>

#include "kind.hpp"

namespace onefile {

// Where the launcher images lie, from the folder of onefile-pack, in the build tree as installed.
constexpr char launcher_image_directory[] = "../lib/onefile";

// The launcher image of a kind: `override_path` when given, else the one in
// launcher_image_directory. Throws Error when it is missing.
std::string find_launcher_image(ExecutableKind kind, const std::string &override_path);

// The four numbers of an "a.b.c.d" version, each 0..65535; throws UsageError.
std::array<unsigned, 4> parse_version(const std::string &text);

} // namespace onefile

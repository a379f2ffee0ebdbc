// What onefile-pack checks of the main library before it packs it.
#pragma once

#include <string>

namespace onefile {

// Throws Error naming the problem when the file at `path` is not a PE32+ DLL
// for x86-64 or does not export `run_code` by name: the launcher could load
// it but not start it.
void check_main_library(const std::string &path);

} // namespace onefile

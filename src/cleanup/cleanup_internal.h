// Shared by the files of the clean-up folder only.
#pragma once

#include <stddef.h>

// Room for a long-path form: the system's 32767 units and the terminator.
constexpr size_t long_path_capacity = 32768;

// Writes path into output (long_path_capacity units) in the long-path form
// ("C:\x" as "\\?\C:\x", "\\server\share\x" as "\\?\UNC\server\share\x"), so
// that no length limit and no rewriting of names applies; other forms are
// copied as they are. False when it does not fit.
bool make_long_path(wchar_t *output, const wchar_t *path);

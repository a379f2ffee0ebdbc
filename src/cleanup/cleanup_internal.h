// Shared by the files of the clean-up folder only.
#pragma once

#include <atomic>
#include <stddef.h>

// Room for a long-path form: the system's 32767 units and the terminator.
constexpr size_t long_path_capacity = 32768;

// Writes path into output (long_path_capacity units) in the long-path form
// ("C:\x" as "\\?\C:\x", "\\server\share\x" as "\\?\UNC\server\share\x"), so
// that no length limit and no rewriting of names applies; other forms are
// copied as they are. False when it does not fit.
bool make_long_path(wchar_t *output, const wchar_t *path);

// As delete_unpack_directory, but lets go as soon as stop is true: it looks
// before every entry it would delete and before every attempt, so that a
// caller waiting for the routine waits for one entry or one pause at most.
// What is left stays for a later start.
bool delete_unpack_directory_unless_stopped(const wchar_t *path, const std::atomic<bool> &stop);

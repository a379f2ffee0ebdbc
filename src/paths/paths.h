// Path templates, the run identity values behind them, the launcher's own
// executable path, and bounded copies of wide strings.
#pragma once

#include <stddef.h>

// The capacity of every wide path buffer, terminator included, unless a
// caller says otherwise.
constexpr size_t wide_path_capacity = 4096;

// The binary path caches hold one unit more than a wide path buffer.
constexpr size_t binary_path_capacity = wide_path_capacity + 1;

// The texts fixed when the executable is built (the version resource carries
// the same texts) are in the build values of <onefile/payload_format.h>.
#include <onefile/payload_format.h>

// Copies source into destination (capacity units, terminator included). The
// destination may lie before the source in the same buffer. Aborts when the
// text does not fit.
void copy_wide_bounded(wchar_t *destination, const wchar_t *source, size_t capacity);

// Appends source behind the text already in destination; aborts when the
// whole does not fit in capacity units.
void append_wide_bounded(wchar_t *destination, const wchar_t *source, size_t capacity);

// Expands {PLACEHOLDER} fields of path_template into output (capacity units,
// terminator included). Returns false when a literal does not fit, a field
// names no placeholder, or the temporary folder or a shell folder cannot be
// had; output then holds the text expanded so far. Aborts when a placeholder
// value would overflow. May store the run identity values in the environment.
bool expand_path_template(wchar_t *output, const wchar_t *path_template, size_t capacity);

// The same expansion with the user's folders ({HOME}, {CACHE_DIR}) taken from
// the environment (USERPROFILE, LOCALAPPDATA) instead of the shell, whose
// library costs a start tens of milliseconds to load: a guess, which only
// expand_path_template's answer confirms. False also when a variable is
// absent.
bool guess_path_template(wchar_t *output, const wchar_t *path_template, size_t capacity);

// The executable's path as the system reports it (resolved false), or its
// final path with the directory part in short form (resolved true). Each form
// is computed once and cached until the process ends. Empty when the system
// cannot give the whole path (it does not fit binary_path_capacity); the next
// request then tries again.
const wchar_t *get_binary_path(bool resolved);

// Rewrites a drive or UNC path given with a long-path or device prefix in
// place to its plain form: "\\?\X:\..." or "\\.\X:\..." as "X:\...",
// "\\?\UNC\server\..." as "\\server\...". False, the path unchanged, for
// every other form.
bool remove_long_path_prefix(wchar_t *path);

// Replaces the path in the buffer by the final path of the file it names,
// in its plain form (remove_long_path_prefix). A file that cannot be opened
// leaves the path as it is; a final path that does not fit aborts.
void resolve_final_path(wchar_t *path, size_t capacity);

// Replaces the directory part of the path by its short form, keeping the long
// file name; a path without a backslash is shortened whole. Directories that
// cannot be shortened stay as they are.
void shorten_directory_part(wchar_t *path, size_t capacity);

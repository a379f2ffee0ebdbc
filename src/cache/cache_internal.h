// Shared by the cache's files; not part of its interface.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include <onefile/cache_format.h>
#include "../paths/paths.h"

// The template the cache folder is expanded from.
const wchar_t *cache_template();

// The cache folder (the expanded template), the entry below it, and the
// per-run directory's name, which the sibling's name ends with.
extern wchar_t cache_folder[wide_path_capacity];
extern wchar_t cache_entry_path[wide_path_capacity];
extern wchar_t per_run_name[wide_path_capacity];

// A directory this start made beside the entry and no longer needs, for the
// sweep to remove; empty when there is none.
extern wchar_t cache_left_behind[wide_path_capacity];

// The record's identity: 64 hex digits and a terminator.
constexpr size_t identity_text_capacity = cache_identity_units + 1;
const wchar_t *own_identity();

// Whether the directory holds this build's record and every file of it with
// the recorded size. On the calling thread alone when alone is true: a thread
// started while another one loads a library waits until that load is done.
bool entry_matches_record(const wchar_t *directory, bool alone = false);

// Writes the record as the directory's last file; false when it cannot.
bool write_record(const wchar_t *directory);

// Whether the directory's record is one of another build of this very
// product: the same company and product, another identity. False for a
// record without them, of another product, of this build, or none at all.
bool holds_older_build(const wchar_t *directory);

// What the record's files need on disk at most.
uint64_t record_disk_bytes();

// The longest name below an entry: the record's own or one of its files.
size_t record_longest_name_units();

// The record's first file, the main library.
const wchar_t *record_main_library_name();

// Composes directory, a backslash and name into output (wide_path_capacity).
void join_path(wchar_t *output, const wchar_t *directory, const wchar_t *name);

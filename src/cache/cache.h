// The extract-once cache of an executable packed with --cache: one entry
// directory per payload identity below the expanded cache template, unpacked
// once into a sibling, moved into place in one rename and checked against the
// embedded completion record on every later start.
#pragma once

#include <stdint.h>

// Sets where the cache finds the completion record, which holds the cache
// template; a length of 0 is the per-run mode.
void set_cache_source(const unsigned char *record, uint64_t record_length);

// True when the executable was built with a cache record.
bool is_cache_mode();

// The main library's path in the directory: the record's first file.
// Valid until the next call.
const wchar_t *cache_main_library_path(const wchar_t *directory);

// Expands the cache template and names the entry and, after the per-run
// directory's name, the sibling. False when the template cannot be expanded
// or a path below the folder would not fit in a path buffer: the cache
// cannot be used. Meanwhile it holds and checks the entry where the
// environment's folders put it, beside the shell's load; that answer counts
// only for the very entry the shell's folders name, and no other directory
// stays held.
bool locate_cache_entry(const wchar_t *run_name);

// True once locate_cache_entry has succeeded.
bool is_cache_located();

// Holds the entry and checks it against the record. Returns its path, held
// until the process ends, or nullptr when it is missing or damaged. An entry
// that locate_cache_entry already found held and intact is not checked again.
const wchar_t *use_cache_entry();

// Makes the cache folder and checks that it takes a directory and that its
// volume has room for the files. Returns the sibling's path, not yet made,
// or nullptr when the cache cannot be used.
const wchar_t *prepare_cache_sibling();

// After every file is in the sibling: writes the record last and moves the
// sibling into place, or, when another start was first, uses that start's
// entry once it checks out; a damaged entry is moved aside for the sweep, or,
// when a running instance holds it, this start runs from its sibling.
// Returns the directory to run from, held, or nullptr when none is left.
const wchar_t *complete_cache_sibling();

// Once the entry is located: removes what this start left beside it, every
// sibling whose process has ended and that no process holds, and every entry
// of an older build of this product that no process holds. Does nothing when
// no entry was located (the cache folder is not known).
void sweep_cache_folder();

// The same on a thread of its own, in a start that runs from the cache;
// finish_cache_sweep waits for it. Both do nothing when no sweep was started.
void start_cache_sweep();
void finish_cache_sweep();

// Lets the sweep begin no further deletion, also in the middle of a
// directory, whose rest stays for a later start: this run's own clean-up is
// next.
void stop_cache_sweep();

// Lets go of the directory this process runs from, for an error exit that
// deletes this start's own copy.
void release_cache_directory();

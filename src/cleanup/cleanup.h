// Deleting unpack directories, and holding them against deletion while a
// program runs from them. The only way anything in onefile deletes a tree.
#pragma once

#include <atomic>
#include <stddef.h>
#include <windows.h>

// The longest path the routines take, terminator included: what remains of
// the system's 32767-unit limit once the long-path prefix "\\?\UNC\" is in
// front of it.
constexpr size_t unpack_tree_path_capacity = 32768 - 8;

// True when path is an absolute full path, in the drive form (C:\...) or the
// UNC form (\\server\share\...), exactly as GetFullPathNameW gives it back,
// without ".", ".." or empty components, whose last component has the unpack
// directory's name form (include/onefile/run_names.h), or
// the form of a cache entry's sibling (include/onefile/cache_format.h): 16
// lower-case hex digits, a dot, that form; either with ".old" behind it or
// not, the name of a tree set aside for deletion. Nothing else is ever
// deleted.
bool is_unpack_directory_path(const wchar_t *path);

// Opens the directory, inheritable, without delete sharing: until the handle
// and every inherited copy of it are closed, is_directory_held answers true
// and no deletion of the directory begins. Returns nullptr when it cannot be
// opened, which is also the answer while a deletion of it has begun: a
// program that gets nullptr must not run from the directory.
HANDLE hold_directory(const wchar_t *path);

// True when path names a directory by its own name: it carries no reparse
// attribute, and its final path is its folder's final path and its last
// component. False for a link (and for a link that Wine shows as a plain
// directory), which must never be renamed: the system would move what it
// points to.
bool is_directory_itself(const wchar_t *path);

// True when some process still has the directory open without delete
// sharing, as hold_directory opens it.
bool is_directory_held(const wchar_t *path);

// Deletes the directory and everything below it, silently: up to 21 attempts,
// 100 ms apart. Each attempt first renames the directory to its set-aside
// name (".old" behind it), which fails while anyone holds it, and deletes only
// below that name: a held directory is left whole, and a hold taken later
// finds no directory. Links (symbolic links, junctions) are never renamed,
// followed or deleted through: they are deleted as links or stay. A file
// whose final path does not lie below the tree's own final path (a link Wine
// shows as a plain file) stays, and with it the folders that hold it. A
// read-only attribute is cleared where it alone stops a deletion, except on
// a file with more than one hard link, which then stays. Returns true when
// neither name is left; false at once, deleting nothing, for a path that
// is_unpack_directory_path refuses; false when something is still there
// after the last attempt. Files are deleted on threads of its own, which
// have ended when it returns. Safe to call from several threads: the calls
// run one after another.
bool delete_unpack_directory(const wchar_t *path);

// As delete_unpack_directory, but lets go as soon as stop is true: it looks
// before every entry it would delete and before every attempt, so that a
// caller waiting for the routine waits for one entry on each deleting thread
// or one pause at most.
// What is left stays for a later start.
bool delete_unpack_directory_unless_stopped(const wchar_t *path, const std::atomic<bool> &stop);

// Deletes, one after another, the directories directly in temp_folder that
// runs ended from outside left behind: names of the unpack directory's exact
// form whose process ID names no live process (one that exists but cannot be
// opened counts as live), held by nobody. Links are neither followed nor
// deleted. Once stop is true it deletes nothing more, also in the middle of a
// directory, whose rest stays for a later start: a clean-up waiting for the
// deletion routine waits for the entries in hand, not for another run's
// whole tree.
// Uses no runtime heap and no lock that ending the process needs, so that
// the process may end while it runs.
void sweep_abandoned_directories(const wchar_t *temp_folder, const std::atomic<bool> &stop);

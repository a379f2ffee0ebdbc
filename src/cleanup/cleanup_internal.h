// Shared by the files of the clean-up folder only.
#pragma once

#include <stddef.h>
#include <windows.h>

// Room for a long-path form: the system's 32767 units and the terminator.
constexpr size_t long_path_capacity = 32768;

// Writes path into output (long_path_capacity units) in the long-path form
// ("C:\x" as "\\?\C:\x", "\\server\share\x" as "\\?\UNC\server\share\x"), so
// that no length limit and no rewriting of names applies; other forms are
// copied as they are. False when it does not fit.
bool make_long_path(wchar_t *output, const wchar_t *path);

// A final path, and room for the system's answer it is read from. Each
// thread that asks uses one of its own.
struct FinalPath {
    // The layout of a UNICODE_STRING: a name of at most 65535 bytes.
    struct CountedName {
        USHORT length_bytes;
        USHORT capacity_bytes;
        wchar_t *units;
    };
    union {
        CountedName name;
        unsigned char room[sizeof(CountedName) + 65536];
    } answer;
    wchar_t path[long_path_capacity];
};

// Into final_path.path: the final path of what handle names, every link on
// the way resolved, in the system's native form (as "\??\C:\x" or
// "\Device\HarddiskVolume1\x"): comparable only with another answer of this
// function.
bool final_path_of(HANDLE handle, FinalPath &final_path);

// True when handle names what path names by its own last component: its
// final path is the final path of path's folder and that component. False
// for a link, for what one leads to, and when the system cannot tell.
bool is_handle_of_path(HANDLE handle, const wchar_t *path);

// True when path ends in the suffix of a tree set aside for deletion.
bool has_aside_suffix(const wchar_t *path);

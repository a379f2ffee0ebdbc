// Helpers shared by the launcher's unit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

struct Entry {
    std::wstring name;
    std::string content;
};

// Whether a death test's process ended as launcher_abort ends one: the
// system's fail-fast, or exit code 3 where that is missing.
inline bool ended_by_abort(int code) {
    return static_cast<unsigned>(code) == 0xC0000409u || code == 3;
}

// The payload stream: entry records, then the end marker.
std::string make_stream(const std::vector<Entry> &entries);

// A whole blob around one frame of the stream.
std::string make_blob(const std::string &stream, int level = 3, bool checksum = true);

// A fresh, empty directory of the test's own below the temp folder.
std::wstring make_scratch_directory();

std::string read_file(const std::wstring &path);
bool is_directory(const std::wstring &path);
void remove_tree(const std::wstring &path);

// Runs this test program again with the given raw command line arguments and
// CreateProcessW's creation flags, and returns what it wrote to standard output
// and its exit code.
std::pair<std::string, unsigned long> run_self(const std::wstring &arguments,
                                               DWORD creation_flags = 0);

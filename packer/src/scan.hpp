// Collecting and checking the files of an application folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace onefile {

struct Entry {
    std::string path;     // where the file lies: the folder path joined with `relative`
    std::string relative; // '/'-separated path below the application folder, as on disk
    std::u16string name;  // the entry name: UTF-16, backslash-separated
    uint64_t size = 0;    // the size found by the scan; the packer insists it stays so
};

struct Application {
    std::vector<Entry> entries;             // payload order: the main library, then the others
    uint64_t content_bytes = 0;             // sum of the sizes
    uint64_t stream_bytes = 0;              // length of the payload stream (records and end marker)
    std::vector<std::string> empty_folders; // folders with nothing in them: not carried
};

// Reads the application folder and checks every name. `main_library` is the
// main library's path relative to the folder ('/' or '\' separated). Throws
// Error with a one-line message naming the offending path.
//
// Policy: regular files are packed; directories are descended (empty ones
// cannot be carried); symbolic links and special files inside the folder are
// refused. The folder itself may be reached through a symbolic link.
// Folders with nothing in them are listed in `empty_folders`.
Application scan_application(const std::string &folder, const std::string &main_library);

// The size of one entry record in the payload stream.
uint64_t record_bytes(const Entry &entry);

} // namespace onefile

// Small whole-file reads and path pieces, with one-line errors.
#pragma once

#include <string>

#include "platform.hpp"

namespace onefile {

// Opens a regular file for reading and fills `status`; throws Error naming the
// path for anything else (a device such as /dev/zero, a FIFO, which it never
// waits on, a folder).
File open_regular_file(const std::string &path, FileStatus &status);

// The whole content of a regular file that fits in memory; throws Error, as
// open_regular_file does for anything but a regular file.
std::string read_small_file(const std::string &path);

// The folder part of a path: "." when there is none.
std::string parent_of(const std::string &path);

// The last level of a path ("" when it ends in a separator).
std::string last_level_of(const std::string &path);

} // namespace onefile

// Small whole-file reads and writes, and path pieces, with one-line errors.
#pragma once

#include <string>

namespace onefile {

// Creates or truncates `path` (mode 0600) and writes `content`; throws Error.
void write_file(const std::string &path, const std::string &content);

// The whole content of a regular file that fits in memory; throws Error for
// anything else (a device such as /dev/zero, a FIFO, a folder).
std::string read_small_file(const std::string &path);

// The folder part of a '/'-separated path: "." when there is none.
std::string parent_of(const std::string &path);

} // namespace onefile

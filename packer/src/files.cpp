/*
 * Opens and reads whole regular files and splits paths at their last separator, turning I/O
 * failures into an Error whose message starts with the printable path.
 */
#include "files.hpp"

#include <cerrno>

#include "error.hpp"
#include "utf.hpp"

namespace onefile {

File open_regular_file(const std::string &path, FileStatus &status) {
    File file = open_to_read(path, true);
    if (!file.valid()) {
        throw Error(printable_bytes(path) + ": cannot open: " + errno_text(errno));
    }
    // The status comes from the open file, not from the path again, so the type checked below is
    // that of the very file returned, even if the path is replaced meanwhile.
    if (!status_of(file, status)) {
        throw Error(printable_bytes(path) + ": cannot read: " + errno_text(errno));
    }
    if (status.type != FileType::regular) {
        throw Error(printable_bytes(path) + ": not a regular file");
    }
    return file;
}

std::string read_small_file(const std::string &path) {
    FileStatus status;
    File file = open_regular_file(path, status);
    std::string content;
    char buffer[1 << 16];
    while (true) {
        long long n = read_some(file, buffer, sizeof buffer);
        if (n < 0) {
            throw Error(printable_bytes(path) + ": cannot read: " + errno_text(errno));
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

static size_t last_separator(const std::string &path) {
    for (size_t i = path.size(); i-- > 0;) {
        if (is_separator(path[i])) {
            return i;
        }
    }
    return std::string::npos;
}

std::string parent_of(const std::string &path) {
    size_t slash = last_separator(path);
    if (slash == std::string::npos) {
        return ".";
    }
    // A separator at index 0 is kept, so "/a" gives "/" and not an empty text; "a/b" gives "a".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string last_level_of(const std::string &path) {
    size_t slash = last_separator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace onefile

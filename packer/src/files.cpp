#include "files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "error.hpp"
#include "utf.hpp"

namespace onefile {

void write_file(const std::string &path, const std::string &content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error(printable_bytes(path) + ": cannot create: " + errno_text(errno));
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            throw Error(printable_bytes(path) + ": cannot write: " + errno_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        throw Error(printable_bytes(path) + ": cannot write: " + errno_text(errno));
    }
}

std::string read_small_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(printable_bytes(path) + ": cannot open: " + errno_text(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw Error(printable_bytes(path) + ": cannot read");
    }
    return content.str();
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace onefile

#include "files.hpp"

#include <cerrno>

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

FileDescriptor open_regular_file(const std::string &path, struct stat &st) {
    // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        throw Error(printable_bytes(path) + ": cannot open: " + errno_text(errno));
    }
    if (fstat(fd.get(), &st) != 0) {
        throw Error(printable_bytes(path) + ": cannot read: " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error(printable_bytes(path) + ": not a regular file");
    }
    return fd;
}

std::string read_small_file(const std::string &path) {
    struct stat st;
    FileDescriptor fd = open_regular_file(path, st);
    std::string content;
    char buffer[1 << 16];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Error(printable_bytes(path) + ": cannot read: " + errno_text(errno));
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace onefile

// Small whole-file reads and writes, and path pieces, with one-line errors.
#pragma once

#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace onefile {

// A file descriptor, closed when this ends.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

// Opens a regular file for reading and fills `st`; throws Error naming the
// path for anything else (a device such as /dev/zero, a FIFO, which it never
// waits on, a folder).
FileDescriptor open_regular_file(const std::string &path, struct stat &st);

// Creates or truncates `path` (mode 0600) and writes `content`; throws Error.
void write_file(const std::string &path, const std::string &content);

// The whole content of a regular file that fits in memory; throws Error, as
// open_regular_file does for anything but a regular file.
std::string read_small_file(const std::string &path);

// The folder part of a '/'-separated path: "." when there is none.
std::string parent_of(const std::string &path);

} // namespace onefile

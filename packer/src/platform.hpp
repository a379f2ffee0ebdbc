// What onefile-pack asks of the operating system: one implementation for Linux
// (platform_posix.cpp) and one for Windows (platform_windows.cpp); the rest of
// the packer is the same on both.
//
// Paths are UTF-8 text ('/'-separated; on Windows '\' separates too). A call
// that fails returns false, an invalid File or -1, with errno set to the
// reason (on Windows mapped from the system's error), so that every message
// names it with errno_text as on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace onefile {

// An open file (or, on Linux, folder), closed when this ends.
class File {
  public:
    static constexpr intptr_t invalid = -1; // -1 is also Windows' INVALID_HANDLE_VALUE

    File() = default;
    explicit File(intptr_t handle) : handle_(handle) {}
    File(File &&other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
    File &operator=(File &&other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~File() {
        close();
    }
    bool valid() const {
        return handle_ != invalid;
    }
    // The descriptor on Linux, the HANDLE on Windows.
    intptr_t native() const {
        return handle_;
    }
    // False, with errno, when the system reports that data may be lost.
    bool close();

  private:
    intptr_t handle_ = invalid;
};

enum class FileType { regular, folder, link, other };

struct FileStatus {
    FileType type = FileType::other;
    uint64_t size = 0;
    uint64_t volume = 0; // with `id`, names the file whatever path reaches it
    uint64_t id = 0;
    bool mine = false; // owned by the user this process runs as
};

bool status_of(const File &file, FileStatus &status);
// `follow_links` false: a link is reported as one.
bool status_of(const std::string &path, bool follow_links, FileStatus &status);

// Opens for reading; never waits (a FIFO is opened, then refused by its
// status). Without `follow_links` a link is not opened.
File open_to_read(const std::string &path, bool follow_links);
// Creates a new file, readable and writable by its owner only; fails with
// EEXIST when the name is taken, also by a link.
File create_new_file(const std::string &path);
// Bytes read, 0 at the end, -1 on failure.
long long read_some(const File &file, char *data, size_t size);
bool write_whole(const File &file, const char *data, size_t size);
bool write_whole_at(const File &file, const char *data, size_t size, uint64_t offset);

// The names in a folder, without "." and "..".
bool list_folder(const std::string &path, std::vector<std::string> &names);
// The path with every link resolved, absolute.
bool real_path(const std::string &path, std::string &resolved);
// Gives a file this packer created the mode a new file of the user gets
// (nothing to do on Windows), then moves it over `to` in one step.
bool replace_with(const std::string &from, const std::string &to);
bool make_folder(const std::string &path);

// A folder held open while a command writes below it. On Linux the calls
// below go relative to it, never through a link; on Windows by its path,
// each level checked for a link (a reparse point) as it is opened, and the
// held one shared with no one who would move or delete it.
class Folder {
  public:
    Folder() = default;
    Folder(File handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}
    const File &handle() const {
        return handle_;
    }
    File &handle() {
        return handle_;
    }
    const std::string &path() const {
        return path_;
    }

  private:
    File handle_;
    std::string path_;
};

bool open_folder(const std::string &path, Folder &folder);
// One level below `parent`; ELOOP or ENOTDIR when it is a link or no folder.
bool open_folder_in(const Folder &parent, const std::string &name, Folder &folder);
bool make_folder_in(const Folder &parent, const std::string &name);
// A new file for writing, as create_new_file makes one, but readable by all.
File create_new_file_in(const Folder &folder, const std::string &name);
// Whether anything (a link too) has this '/'-separated path below the folder.
bool exists_in(const Folder &folder, const std::string &relative);
// Renames within the folder; without `replace`, fails with EEXIST when `to` is taken.
bool rename_in(const Folder &folder, const std::string &from, const std::string &to, bool replace);

// Safe to call from an interrupt (a signal handler on Linux). `path` is
// relative to `folder`, or to the current folder without one.
void remove_entry(const Folder *folder, const char *path, bool is_folder);

// Whether `c` separates the levels of a path: '/', and on Windows '\' too.
bool is_separator(char c);

// Where this program's own executable lies; empty when that cannot be found.
std::string own_executable();
const std::string &host_name();
unsigned long own_process_id();
// True only when the process is known to have ended (an ID not in use).
bool process_has_ended(unsigned long process_id);

// A read-only view of a whole file.
struct FileView {
    const unsigned char *data = nullptr;
    size_t size = 0;
};
bool map_file(const File &file, size_t size, FileView &view);
void unmap_file(FileView &view);

// The command line as UTF-8 words (on Windows from GetCommandLineW, whatever
// `argv` holds), with the standard streams set up for the packer's output.
std::vector<std::string> command_line(int argc, char **argv);
bool is_terminal(std::FILE *stream);
// Writes UTF-8 text: to a console as its characters, elsewhere as the bytes.
bool write_text(std::FILE *stream, const std::string &text);

// The upper-case form of a UTF-16 unit above U+007F as Windows folds names,
// or the unit itself.
char16_t upper_case(char16_t unit);

// Runs `on_interrupt` when the process is ended by a signal (Linux: every
// one whose default action ends it and that can be caught, but those it was
// started with ignored) or a console event (Windows: Ctrl-C, Ctrl-Break,
// console close, logoff, shutdown), and then ends as that would have ended
// it. `on_interrupt` may only use calls that are safe in a signal handler.
void catch_interrupts(void (*on_interrupt)());
void release_interrupts();

// Holds off interrupts on this thread while it lives (nests).
class InterruptBlock {
  public:
    InterruptBlock();
    ~InterruptBlock();
    InterruptBlock(const InterruptBlock &) = delete;
    InterruptBlock &operator=(const InterruptBlock &) = delete;

  private:
    alignas(16) unsigned char saved_[128];
};

// SHA-256 (nettle on Linux, BCrypt on Windows). A copy goes on from the same
// state.
class Sha256 {
  public:
    static constexpr size_t digest_bytes = 32;
    Sha256();
    Sha256(const Sha256 &other);
    Sha256 &operator=(const Sha256 &other);
    ~Sha256();
    void update(const void *data, size_t size);
    // Ends this state.
    void digest(uint8_t out[digest_bytes]);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace onefile

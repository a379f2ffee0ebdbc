// Linux.
#include "platform.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cwctype>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <nettle/sha2.h>

namespace onefile {

namespace {

// native() is an intptr_t so that it can also hold a Windows HANDLE; on Linux it only ever carries
// a descriptor, so the narrowing loses nothing.
int fd_of(const File &file) {
    return static_cast<int>(file.native());
}

void fill_status(const struct stat &st, FileStatus &status) {
    // A link shows up only when the status came from lstat; stat and fstat report what it leads
    // to. A FIFO, socket or device matches none of the three tests and becomes other.
    status.type = S_ISREG(st.st_mode)   ? FileType::regular
                  : S_ISDIR(st.st_mode) ? FileType::folder
                  : S_ISLNK(st.st_mode) ? FileType::link
                                        : FileType::other;
    status.size = static_cast<uint64_t>(st.st_size);
    // An inode number is unique only within its device, so files are the same only when volume and
    // id both match.
    status.volume = static_cast<uint64_t>(st.st_dev);
    status.id = static_cast<uint64_t>(st.st_ino);
    status.mine = st.st_uid == geteuid();
}

// Every signal whose default action ends the process and that can be caught.
const sigset_t &handled_signals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int signal_number :
             {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
              SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
              SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS}) {
            sigaddset(&s, signal_number);
        }
        // SIGRTMIN and SIGRTMAX are not compile-time constants in glibc, which is why the
        // real-time signals are added by a loop and not in the list above.
        for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
            sigaddset(&s, signal_number);
        }
        return s;
    }();
    return set;
}

// Indexed by signal number. catch_interrupts fills it, and release_interrupts reads it both to
// restore an action and to see which signals were left ignored.
struct sigaction saved_actions[NSIG];
void (*interrupt_routine)() = nullptr;

// The signal stays blocked while its own handler runs, so raise only leaves it pending. It is
// delivered with the default action once the handler returns, and the parent sees a process ended
// by that signal.
extern "C" void on_fatal_signal(int signal_number) {
    interrupt_routine();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

bool File::close() {
    if (handle_ == invalid) {
        return true;
    }
    // The handle is given up before the call, even if close then fails: Linux has released the
    // number by then, and a second close could hit a file opened since.
    const int fd = static_cast<int>(std::exchange(handle_, invalid));
    return ::close(fd) == 0;
}

bool status_of(const File &file, FileStatus &status) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) {
        return false;
    }
    fill_status(st, status);
    return true;
}

bool status_of(const std::string &path, bool follow_links, FileStatus &status) {
    struct stat st;
    if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        return false;
    }
    fill_status(st, status);
    return true;
}

File open_to_read(const std::string &path, bool follow_links) {
    // O_NONBLOCK: a FIFO is refused by its status instead of waiting for a writer.
    return File(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
}

// O_EXCL makes the check for the name and the creation one step, so a name taken meanwhile fails
// with EEXIST instead of being opened.
File create_new_file(const std::string &path) {
    return File(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// May return fewer bytes than asked for, so a caller that needs them all has to go on until 0.
// Only a read interrupted by a signal is repeated here.
long long read_some(const File &file, char *data, size_t size) {
    while (true) {
        ssize_t n = ::read(fd_of(file), data, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool write_whole(const File &file, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_of(file), data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part: of 10000 bytes with 4096 taken, the next round starts 4096
        // further on with 5904 left.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_whole_at(const File &file, const char *data, size_t size, uint64_t offset) {
    while (size > 0) {
        // pwrite leaves the file's own position alone, so write_whole afterwards goes on where it
        // had stopped. The offset has to advance together with the data.
        ssize_t n = ::pwrite(fd_of(file), data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Names are appended to what `names` already holds, and those read before a failure stay in it.
bool list_folder(const std::string &path, std::vector<std::string> &names) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path.c_str()), closedir);
    if (!dir) {
        return false;
    }
    errno = 0;
    while (dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because push_back may have changed it.
        errno = 0;
    }
    return errno == 0;
}

bool real_path(const std::string &path, std::string &resolved) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return false;
    }
    resolved = real.get();
    return true;
}

bool replace_with(const std::string &from, const std::string &to) {
    // The mask can only be read by setting it, so the second call puts it back. With a mask of 022
    // the file gets 0777 & ~022 = 0755.
    mode_t mask = umask(0);
    umask(mask);
    chmod(from.c_str(), 0777 & ~mask);
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool make_folder(const std::string &path) {
    return mkdir(path.c_str(), 0777) == 0;
}

bool open_folder(const std::string &path, Folder &folder) {
    File handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid()) {
        return false;
    }
    folder = Folder(std::move(handle), path);
    return true;
}

// O_NOFOLLOW covers only the last part of a path, so `name` has to be a single level; deeper
// folders are reached by opening one level after another.
bool open_folder_in(const Folder &parent, const std::string &name, Folder &folder) {
    File handle(openat(fd_of(parent.handle()), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid()) {
        return false;
    }
    folder = Folder(std::move(handle), parent.path() + "/" + name);
    return true;
}

bool make_folder_in(const Folder &parent, const std::string &name) {
    return mkdirat(fd_of(parent.handle()), name.c_str(), 0777) == 0;
}

File create_new_file_in(const Folder &folder, const std::string &name) {
    return File(openat(fd_of(folder.handle()), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// A link counts as itself here, so one that leads nowhere still occupies the name.
bool exists_in(const Folder &folder, const std::string &relative) {
    struct stat st;
    return fstatat(fd_of(folder.handle()), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool rename_in(const Folder &folder, const std::string &from, const std::string &to, bool replace) {
    const int fd = fd_of(folder.handle());
    // RENAME_NOREPLACE lets the kernel refuse a taken name in the same step as the rename, with
    // EEXIST.
    int r = renameat2(fd, from.c_str(), fd, to.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL && !replace) {
        // A file system without RENAME_NOREPLACE: the caller's check has to do.
        r = renameat(fd, from.c_str(), fd, to.c_str());
    }
    return r == 0;
}

// Takes a plain C string and makes one unlinkat call, which POSIX allows in a signal handler;
// building a std::string here would not be allowed. Failures go unreported.
void remove_entry(const Folder *folder, const char *path, bool is_folder) {
    unlinkat(folder ? fd_of(folder->handle()) : AT_FDCWD, path, is_folder ? AT_REMOVEDIR : 0);
}

bool is_separator(char c) {
    return c == '/';
}

std::string own_executable() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

const std::string &host_name() {
    static const std::string name = [] {
        // gethostname need not terminate a name it cuts short; the last byte is kept out of its
        // reach and stays zero.
        char host[256] = {};
        return gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
    }();
    return name;
}

unsigned long own_process_id() {
    return static_cast<unsigned long>(getpid());
}

bool process_has_ended(unsigned long process_id) {
    // Signal 0 delivers nothing and only checks the target. A process of another user fails with
    // EPERM, not ESRCH, and so counts as running.
    return kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH;
}

bool map_file(const File &file, size_t size, FileView &view) {
    view = FileView{};
    // mmap refuses a length of 0, so an empty file succeeds with a null view, which unmap_file
    // accepts.
    if (size == 0) {
        return true;
    }
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(file), 0);
    if (p == MAP_FAILED) {
        return false;
    }
    view = FileView{static_cast<const unsigned char *>(p), size};
    return true;
}

// Resetting the view makes a second call do nothing.
void unmap_file(FileView &view) {
    if (view.data) {
        munmap(const_cast<unsigned char *>(view.data), view.size);
    }
    view = FileView{};
}

std::vector<std::string> command_line(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool is_terminal(std::FILE *stream) {
    return isatty(fileno(stream)) == 1;
}

bool write_text(std::FILE *stream, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

char16_t upper_case(char16_t unit) {
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) {
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        }
        return l;
    }();
    if (locale == static_cast<locale_t>(0)) {
        return unit;
    }
    // Windows' upper-case table leaves out the letters that are not the
    // lower-case form of their capital (final sigma, dotless i, micro sign,
    // long s, title-case digraphs): ς and σ, or µ and μ, are different names
    // there.
    const wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
    // Example: é (U+00E9) gives É (U+00C9), which lowers to U+00E9 again, so É is returned; ς
    // gives Σ, which lowers to σ, so ς stays. The bound keeps the result within one UTF-16 unit.
    if (upper < 0x10000 && towlower_l(upper, locale) == static_cast<wint_t>(unit)) {
        return static_cast<char16_t>(upper);
    }
    return unit;
}

void catch_interrupts(void (*on_interrupt)()) {
    // Set before the first handler is installed, since on_fatal_signal calls it without a null
    // check.
    interrupt_routine = on_interrupt;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&handled_signals(), s) != 1 ||
            sigaction(s, nullptr, &saved_actions[s]) != 0 ||
            saved_actions[s].sa_handler == SIG_IGN) {
            // An ignored signal stays ignored, such as SIGHUP under nohup.
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

void release_interrupts() {
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&handled_signals(), s) == 1 && saved_actions[s].sa_handler != SIG_IGN) {
            sigaction(s, &saved_actions[s], nullptr);
        }
    }
}

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 16, "InterruptBlock keeps one");

InterruptBlock::InterruptBlock() {
    // Blocks on the calling thread only. An inner block saves a mask in which the signals are
    // already blocked, so they are let through again only when the outermost one ends.
    pthread_sigmask(SIG_BLOCK, &handled_signals(), reinterpret_cast<sigset_t *>(saved_));
}

InterruptBlock::~InterruptBlock() {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t *>(saved_), nullptr);
}

struct Sha256::State {
    sha256_ctx context;
};

Sha256::Sha256() : state_(new State) {
    sha256_init(&state_->context);
}

// The context is a plain struct that holds the whole running hash, so copying it is enough for
// both hashes to go on separately.
Sha256::Sha256(const Sha256 &other) : state_(new State(*other.state_)) {}

Sha256 &Sha256::operator=(const Sha256 &other) {
    *state_ = *other.state_;
    return *this;
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t size) {
    sha256_update(&state_->context, size, static_cast<const uint8_t *>(data));
}

void Sha256::digest(uint8_t out[digest_bytes]) {
    static_assert(digest_bytes == SHA256_DIGEST_SIZE, "SHA-256's digest");
    // nettle starts the context afresh after this, but the Windows implementation does not, so
    // shared code must not go on using the object.
    sha256_digest(&state_->context, digest_bytes, out);
}

} // namespace onefile

#include "cleanup.hpp"

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"

namespace onefile {

// Written only with the signals blocked and read by the signal handler, which
// may only use async-signal-safe calls: the list only grows while a Cleanup
// lives, each item is whole before it is published, and `live` is lock-free.
struct Cleanup::Item {
    Item(const std::string &item_path, int item_dir_fd, bool item_is_dir, Item *item_next)
        : path(item_path), dir_fd(item_dir_fd), is_dir(item_is_dir), next(item_next) {}
    const std::string path;
    const int dir_fd;
    const bool is_dir;
    Item *const next; // the one registered before
    std::atomic<bool> live{true};
};

namespace {

std::atomic<Cleanup::Item *> newest_item{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && decltype(newest_item)::is_always_lock_free,
              "the signal handler reads them");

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
        for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
            sigaddset(&s, signal_number);
        }
        return s;
    }();
    return set;
}

void remove_registered() {
    for (Cleanup::Item *item = newest_item.load(std::memory_order_acquire); item != nullptr;
         item = item->next) {
        if (item->live.load(std::memory_order_acquire)) {
            unlinkat(item->dir_fd, item->path.c_str(), item->is_dir ? AT_REMOVEDIR : 0);
        }
    }
}

extern "C" void on_fatal_signal(int signal_number) {
    remove_registered();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The host part of owned names: the host name, with anything that is not a
// letter, digit, '-' or '.' as '_'.
const std::string &host_tag() {
    static const std::string tag = [] {
        char host[256] = {};
        std::string out;
        if (gethostname(host, sizeof host - 1) == 0) {
            for (const char *c = host; *c != '\0' && out.size() < 64; ++c) {
                const bool plain =
                    std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.';
                out += plain ? *c : '_';
            }
        }
        return out.empty() ? std::string("host") : out;
    }();
    return tag;
}

std::string owner_tag() {
    return host_tag() + "-" + std::to_string(getpid()) + "-";
}

constexpr size_t owned_random_chars = 6;

// The ID of the process that owns `name`, when it has the owned form with
// `lead` and `middle` and this host; 0 otherwise.
pid_t owner_of(const std::string &name, const std::string &lead, const std::string &middle) {
    if (name.size() < owned_random_chars + 3 || name.compare(0, lead.size(), lead) != 0) {
        return 0;
    }
    size_t dash = name.size() - owned_random_chars - 1;
    if (name[dash] != '-') {
        return 0;
    }
    size_t digits = dash;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) {
        --digits;
    }
    if (digits == dash || dash - digits > 9 || digits == 0 || name[digits - 1] != '-') {
        return 0;
    }
    const std::string owner = middle + host_tag();
    const size_t owner_end = digits - 1;
    if (owner_end < lead.size() + owner.size() ||
        name.compare(owner_end - owner.size(), owner.size(), owner) != 0) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(name.substr(digits, dash - digits)));
}

} // namespace

SignalBlock::SignalBlock() {
    pthread_sigmask(SIG_BLOCK, &handled_signals(), &old_);
}

SignalBlock::~SignalBlock() {
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Cleanup::Cleanup() {
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&handled_signals(), s) != 1 || sigaction(s, nullptr, &saved_[s]) != 0 ||
            saved_[s].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

Cleanup::~Cleanup() {
    SignalBlock block;
    remove_registered();
    Item *item = newest_item.exchange(nullptr);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&handled_signals(), s) == 1 && saved_[s].sa_handler != SIG_IGN) {
            sigaction(s, &saved_[s], nullptr);
        }
    }
    while (item != nullptr) {
        Item *next = item->next;
        delete item;
        item = next;
    }
}

Cleanup::Item *Cleanup::add(const std::string &path, bool is_dir, int dir_fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    SignalBlock block;
    Item *item = new Item(path, dir_fd, is_dir, newest_item.load(std::memory_order_relaxed));
    newest_item.store(item, std::memory_order_release);
    return item;
}

void Cleanup::keep(Item *item) {
    item->live.store(false, std::memory_order_release);
}

void Cleanup::keep_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Item *item = newest_item.load(std::memory_order_acquire); item != nullptr;
         item = item->next) {
        keep(item);
    }
}

std::string owned_name(const std::string &prefix, unsigned attempt) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string chars(owned_random_chars, '0');
    for (size_t i = owned_random_chars; i-- > 0; attempt /= 36) {
        chars[i] = digits[attempt % 36];
    }
    return prefix + owner_tag() + chars;
}

OwnedFile create_owned_file(Cleanup &cleanup, const std::string &folder, const std::string &prefix,
                            const std::string &failure) {
    std::string pattern =
        folder + "/" + prefix + owner_tag() + std::string(owned_random_chars, 'X');
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    SignalBlock block;
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw Error(failure + ": " + errno_text(errno));
    }
    return OwnedFile{fd, name.data(), cleanup.add(name.data(), false)};
}

void remove_stale(const std::string &folder, const std::string &lead, const std::string &middle) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        return;
    }
    while (dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        const pid_t owner = owner_of(name, lead, middle);
        // A process ID in use may belong to another program by now: then the
        // leftover stays, which is harmless; a live pack is never touched.
        if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == geteuid() && S_ISREG(st.st_mode)) {
            unlinkat(dirfd(dir.get()), name.c_str(), 0);
        }
    }
}

} // namespace onefile

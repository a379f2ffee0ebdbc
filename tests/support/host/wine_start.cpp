// onefile-wine PROGRAM [ARGUMENT...]: how the tests start a Windows program under Wine, in the
// prefix named by WINEPREFIX. Every Wine start of the tests goes through here: the clients of
// the harness, the watcher and the planter, and the launcher's unit tests as CTest's emulator.
//
// Now and then, among many programs starting at once, the Wine loader fails before the program
// runs: it exits 1 and prints nothing at all. Only that is retried, at most twice, each retry
// said on standard error. To see whether the loader printed anything, its standard output and
// error pass through pipes of this program on their way out, byte for byte as they come.
//
// The program starts in the prefix's sandbox (the folder its drive Z: shows), so that its
// current folder is never outside the folders a test may lose.

#include "support/host/wine_start.hpp"
#include "wine_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = 0; // as waitpid gives it
    bool printed = false;
    std::string err; // what the loader wrote on standard error
};

// Writes all of it, or drops it once the reader has gone: the caller may stop reading after
// the last line it wants while the program's descendants still write.
void forward(int fd, const char *bytes, size_t count, bool &gone) {
    while (!gone && count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            gone = true;
            return;
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

void fail(const std::string &what) {
    std::perror(("onefile-wine: " + what).c_str());
    std::exit(125);
}

[[noreturn]] void start_loader(char **program, const std::string &sandbox, int out, int err,
                               pid_t parent) {
    // A deadline that kills this program must end the loader too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(125);
    }
    for (int signal_number : {SIGINT, SIGHUP, SIGPIPE}) {
        std::signal(signal_number, SIG_DFL);
    }
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(sandbox.c_str()) != 0) {
        std::perror(("onefile-wine: cannot enter " + sandbox).c_str());
        _exit(125);
    }
    std::vector<char *> argv = {const_cast<char *>(ONEFILE_WINE_LOADER)};
    for (char **argument = program; *argument != nullptr; ++argument) {
        argv.push_back(*argument);
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror("onefile-wine: cannot start " ONEFILE_WINE_LOADER);
    _exit(125);
}

Outcome run_once(char **program, const std::string &sandbox) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        start_loader(program, sandbox, out[1], err[1], parent);
    }
    close(out[1]);
    close(err[1]);
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0) {
        fail("pidfd_open");
    }

    // Until the loader ends: a Windows process it started may hold the pipes long after.
    Outcome outcome;
    bool gone[2] = {false, false};
    pollfd watched[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ended, POLLIN, 0}};
    auto drain = [&](int index) {
        char chunk[65536];
        ssize_t got = read(watched[index].fd, chunk, sizeof chunk);
        if (got <= 0) {
            watched[index].fd = -1;
            return false;
        }
        outcome.printed = true;
        if (index == 1) {
            outcome.err.append(chunk, static_cast<size_t>(got));
        }
        forward(index == 0 ? STDOUT_FILENO : STDERR_FILENO, chunk, static_cast<size_t>(got),
                gone[index]);
        return true;
    };
    for (;;) {
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int index = 0; index < 2; ++index) {
            if (watched[index].revents != 0) {
                drain(index);
            }
        }
        if (watched[2].revents != 0) {
            break;
        }
    }
    waitpid(pid, &outcome.status, 0);
    // What the loader wrote before it ended is in the pipes now; nothing more is waited for.
    for (int index = 0; index < 2; ++index) {
        if (watched[index].fd >= 0) {
            fcntl(watched[index].fd, F_SETFL, O_NONBLOCK);
            while (drain(index)) {
            }
        }
    }
    close(out[0]);
    close(err[0]);
    close(ended);
    return outcome;
}

std::string read_drive(const std::string &drive) {
    char target[PATH_MAX];
    ssize_t length = readlink(drive.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The folder the prefix's drive Z: shows. A prefix never started, as when CTest lists the unit
// tests before its first test starts the prefix, is started here first.
std::string sandbox_of_prefix() {
    const char *prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') {
        std::fprintf(stderr, "onefile-wine: WINEPREFIX is not set\n");
        std::exit(125);
    }
    const std::string drive = std::string(prefix) + "/dosdevices/z:";
    std::string target = read_drive(drive);
    if (target.empty() || target == "/") {
        const std::string up = std::string("'" ONEFILE_WINEPREFIX_SCRIPT "' up '") + prefix + "'";
        if (std::system(up.c_str()) != 0) {
            std::fprintf(stderr, "onefile-wine: %s failed\n", up.c_str());
            std::exit(125);
        }
        target = read_drive(drive);
    }
    if (target.empty() || target == "/") {
        std::fprintf(stderr, "onefile-wine: drive Z: of %s is not its sandbox\n", prefix);
        std::exit(125);
    }
    return target;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: onefile-wine PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", ONEFILE_WINE_DLL_OVERRIDES, 1);
    const std::string sandbox = sandbox_of_prefix();
    // A console interrupt or hang-up is the Windows program's to handle; this program stays
    // until the loader ends, and keeps its exit status.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    Outcome outcome;
    for (int start = 1;; ++start) {
        outcome = run_once(argv + 1, sandbox);
        if (start == test_support::wine_starts ||
            !test_support::wine_failed_to_start(WIFEXITED(outcome.status),
                                                WEXITSTATUS(outcome.status), outcome.printed)) {
            break;
        }
        test_support::say_wine_start_again(argv[1], WEXITSTATUS(outcome.status), outcome.err,
                                           start + 1);
    }
    if (WIFSIGNALED(outcome.status)) {
        return 128 + WTERMSIG(outcome.status);
    }
    return WEXITSTATUS(outcome.status);
}

/*
 * Packs executables into the sandboxes the terminal tests run from, and drives programs in
 * pseudo-terminals and on throwaway X displays. Packing builds a source folder under the work
 * directory and leaves the finished executable in the sandbox's root. A Terminal forks its program
 * on construction and collects every byte it writes in raw_; screen() and lines() decode that
 * buffer anew on each call. Output is read only while a caller waits, since wait_for() and
 * wait_exit() go through running(), which pumps the terminal, reaps the program and may start it
 * again.
 */
#include "terminal.h"

#include "support.h"
#include "support/host/wine.hpp"
#include "support/host/wine_start.hpp"
#include "terminal_config.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

const fs::path work = ONEFILE_E2E_WORK;

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". Less than a whole
// millisecond left also counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

const Sandbox &terminal_sandbox() {
    static const Sandbox sandbox{ONEFILE_E2E_TERMINAL_PREFIX, ONEFILE_E2E_TERMINAL_SANDBOX};
    return sandbox;
}

const Sandbox &session_sandbox() {
    static const Sandbox sandbox{ONEFILE_E2E_SESSION_PREFIX, ONEFILE_E2E_SESSION_SANDBOX};
    return sandbox;
}

// The source folder is emptied first, so files of an earlier run with a larger `extra_files`
// cannot end up in the package.
void pack_into_sandbox(const Sandbox &sandbox, const std::string &name, bool console,
                       int extra_files, const std::vector<std::string> &options) {
    fs::path source = work / "sandbox apps" / name;
    fs::remove_all(source);
    fs::create_directories(source);
    fs::copy_file(harness_file("run_code_test.dll"), source / "run_code_test.dll");
    write_file(source / "data" / "a.txt", "alpha\n");
    for (int i = 0; i < extra_files; ++i) {
        // Spreads the files over at most 50 folders: number 123 becomes many/23/123.bin. The
        // number is also the seed, so contents differ between files but repeat from run to run.
        write_file(source / "many" / std::to_string(i % 50) / (std::to_string(i) + ".bin"),
                   random_bytes(512, static_cast<unsigned>(i)));
    }
    fs::create_directories(sandbox.root);
    fs::path output = sandbox.root / name;
    fs::path partial = output;
    // Appends to the file name itself, giving for instance console_app.exe.partial in the same
    // folder, so that the rename below stays within one file system.
    partial += ".partial";
    std::vector<std::string> all_options = options;
    if (console) {
        all_options.push_back("--console");
    }
    pack_app(source, "run_code_test.dll", partial, all_options);
    // Reached only when packing succeeded, as pack_app throws otherwise: an executable under the
    // final name is always a complete one.
    fs::rename(partial, output);
}

// `files` must not be empty, and no two may share a file name: all land in one folder, and
// copy_file throws rather than overwrite.
void pack_main_into_sandbox(const Sandbox &sandbox, const std::string &name,
                            const std::vector<fs::path> &files) {
    fs::path source = work / "sandbox apps" / name;
    fs::remove_all(source);
    fs::create_directories(source);
    for (const fs::path &file : files) {
        fs::copy_file(file, source / file.filename());
    }
    fs::create_directories(sandbox.root);
    fs::path output = sandbox.root / name;
    fs::path partial = output;
    partial += ".partial";
    pack_app(source, files.front().filename().string(), partial);
    fs::rename(partial, output);
}

bool process_left(const Sandbox &sandbox, const std::string &text, int wait_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const bool found = !test_support::processes_with(text, sandbox.prefix).empty();
        // The deadline is looked at only after a search, so a `wait_ms` of 0 still searches once.
        if (!found || remaining_ms(deadline) == 0) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

VirtualDisplay::VirtualDisplay() {
    int ends[2];
    if (pipe(ends) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ends[0]);
        std::string fd = std::to_string(ends[1]);
        // The write end stays open across the exec, and its number tells Xvfb where to report the
        // display it picked.
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
              "640x480x24", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent's own copy of the write end has to go, or the read below would never see the end
    // of the pipe when Xvfb fails to start.
    close(ends[1]);
    // Xvfb writes the number and the line end apart, and ends when the second write finds the
    // pipe closed: read up to the line end.
    std::string number;
    char unit = 0;
    while (read(ends[0], &unit, 1) == 1 && unit != '\n') {
        number += unit;
    }
    close(ends[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start (scripts/setup installs it)");
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    // The wait after the signal reaps the server, so no zombie stays behind in the test process.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

Terminal::Terminal(const Sandbox &sandbox, const std::vector<std::string> &argv,
                   const std::string &display)
    : sandbox_(sandbox), argv_(argv), display_(display) {
    // Never a run with drive Z: at the root, as in a prefix that Wine made up by itself.
    std::error_code error;
    if (fs::read_symlink(sandbox.prefix / "dosdevices" / "z:", error) != sandbox.root) {
        throw std::runtime_error(sandbox.prefix.string() +
                                 ": drive Z: is not the sandbox; start it with "
                                 "tests/e2e/sandbox_prefix");
    }
    start();
}

// Serves the first start and each repeat from running(). A repeat gets a new terminal, while raw_
// keeps what the earlier start printed.
void Terminal::start() {
    if (master_ >= 0) {
        close(master_);
    }
    ++starts_;
    // Wide enough that no line of a report wraps.
    winsize size = {};
    size.ws_row = 50;
    size.ws_col = 250;
    // The child becomes a session leader with the new terminal as its standard streams, so pid_ is
    // also the number of its process group; the destructor relies on that.
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        if (chdir(sandbox_.root.c_str()) != 0) {
            _exit(126);
        }
        setenv("WINEPREFIX", sandbox_.prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", ONEFILE_E2E_WINE_DLL_OVERRIDES, 1);
        setenv("TERM", "xterm", 1);
        if (display_.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", display_.c_str(), 1);
        }
        std::vector<char *> arguments;
        for (const auto &argument : argv_) {
            arguments.push_back(const_cast<char *>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
}

// running() sets pid_ to -1 once the program is reaped, so a number the system may have given to
// another process is not signalled here.
Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

// False means that nothing more can be read. A timeout returns true just as new output does, so
// callers need a deadline of their own.
bool Terminal::pump(int timeout_ms) {
    pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) {
        return true;
    }
    char chunk[4096];
    ssize_t got = read(master_, chunk, sizeof chunk);
    if (got <= 0) {
        // EIO once no process holds the terminal any more; the end is a moment away.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    raw_.append(chunk, static_cast<size_t>(got));
    return true;
}

bool Terminal::wait_for(const std::string &text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (screen().find(text) == std::string::npos) {
        // Waits in slices of at most 100 ms, so the text is looked for again soon after it
        // arrives. When the program ends, running() has read the remaining output, and the search
        // below decides.
        if (remaining_ms(deadline) == 0 || !running(std::min(remaining_ms(deadline), 100))) {
            return screen().find(text) != std::string::npos;
        }
    }
    return true;
}

void Terminal::press_ctrl_c() {
    // None once the program has ended; kill() would then take 0 for this very process group.
    const pid_t group = tcgetpgrp(master_);
    if (group > 0) {
        // The negative number addresses the whole group, so a shell and the Wine loader it started
        // both get the signal.
        kill(-group, SIGINT);
    }
}

void Terminal::type(const std::string &keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("cannot type at the terminal");
    }
}

bool Terminal::wait_for_read(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    termios mode = {};
    while (tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) != 0) {
        if (remaining_ms(deadline) == 0) {
            return false;
        }
        // Output is still read during the wait, so a program that writes a lot does not block on a
        // full terminal before it gets to its read.
        pump(20);
    }
    return true;
}

// Alternates between checking for the end and reading output. With a `wait_ms` of 0 it checks once
// and reads nothing from a program that still runs; after the end has been seen, it returns false
// at once.
bool Terminal::running(int wait_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // The shell's convention: an exit with 7 gives 7, an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The terminal shows everything the loader printed, standard error included.
            if (starts_ < test_support::wine_starts &&
                test_support::wine_failed_to_start(WIFEXITED(status), status_, !raw_.empty())) {
                test_support::say_wine_start_again(argv_.size() > 1 ? argv_[1] : argv_[0], status_,
                                                   raw_, starts_ + 1);
                // Sets pid_ to the new process, so the loop goes on under the same deadline and
                // the caller sees one uninterrupted run.
                start();
                continue;
            }
            // What Wine had written before the end may still wait in the terminal.
            auto drained = Clock::now() + std::chrono::seconds(2);
            // Has a limit of its own, because the caller's deadline may have passed already; it
            // stops earlier when pump() reports the end.
            while (remaining_ms(drained) > 0 && pump(remaining_ms(drained))) {
            }
            break;
        }
        if (remaining_ms(deadline) == 0) {
            return true;
        }
        // At most 50 ms at a time, so that the end of a silent program is noticed promptly.
        pump(std::min(remaining_ms(deadline), 50));
    }
    return false;
}

// -1 cannot be mistaken for a real status, which is never negative. The program is not stopped
// here: one that still runs is killed by the destructor.
int Terminal::wait_exit(int timeout_ms) {
    return running(timeout_ms) ? -1 : status_;
}

std::string Terminal::screen() const {
    // Wine's console draws a blank as "erase to the end of the line, cursor right", and wraps
    // output in cursor hiding; lines end in CR CR LF.
    std::string text;
    for (size_t i = 0; i < raw_.size(); ++i) {
        char unit = raw_[i];
        if (unit == '\r') {
            continue;
        }
        if (unit != '\x1b') {
            text += unit;
            continue;
        }
        if (i + 1 < raw_.size() && raw_[i + 1] == '[') {
            size_t end = i + 2;
            // A control sequence ends at its first byte from 0x40 to 0x7e. One cut off at the end
            // of raw_ shows nothing yet; the next call decodes it whole.
            while (end < raw_.size() && !(raw_[end] >= 0x40 && raw_[end] <= 0x7e)) {
                ++end;
            }
            if (end < raw_.size() && raw_[end] == 'C') {
                std::string count = raw_.substr(i + 2, end - i - 2);
                // ESC [ 5 C becomes five blanks, and ESC [ C, without a count, one.
                text.append(count.empty() ? 1 : std::stoul(count), ' ');
            }
            i = end;
        } else if (i + 1 < raw_.size() && raw_[i + 1] == ']') {
            // An operating system command, such as one setting the window title, is dropped up to
            // the BEL that ends it.
            size_t end = raw_.find('\a', i);
            i = end == std::string::npos ? raw_.size() : end;
        } else {
            ++i;
        }
    }
    return text;
}

// Unlike screen(), keeps a cursor column: "abc", a carriage return and "X" give "Xbc" here but
// "abcX" there. There is always at least one line, and output ending in a line feed leaves an
// empty last one.
std::vector<std::string> Terminal::lines() const {
    std::vector<std::string> lines(1);
    size_t column = 0;
    auto put = [&](char unit) {
        std::string &line = lines.back();
        // The column may lie beyond the text after a cursor move, and the gap is filled with
        // blanks: "ab", a carriage return, ESC [ 3 C and "x" give "ab x".
        if (column >= line.size()) {
            line.resize(column + 1, ' ');
        }
        line[column++] = unit;
    };
    for (size_t i = 0; i < raw_.size(); ++i) {
        const char unit = raw_[i];
        if (unit == '\r') {
            column = 0;
        } else if (unit == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (unit == '\x1b' && i + 1 < raw_.size() && raw_[i + 1] == '[') {
            size_t end = i + 2;
            while (end < raw_.size() && !(raw_[end] >= 0x40 && raw_[end] <= 0x7e)) {
                ++end;
            }
            const std::string count = raw_.substr(i + 2, end - i - 2);
            if (end < raw_.size() && raw_[end] == 'C') {
                // Only moves, so text already under the cursor's path stays.
                column += count.empty() ? 1 : std::stoul(count);
            } else if (end < raw_.size() && raw_[end] == 'K' && count.empty()) {
                // The smaller of the two, since erasing must not lengthen a line whose end the
                // cursor has passed.
                lines.back().resize(std::min(column, lines.back().size()));
            }
            i = end;
        } else if (unit == '\x1b' && i + 1 < raw_.size() && raw_[i + 1] == ']') {
            const size_t end = raw_.find('\a', i);
            i = end == std::string::npos ? raw_.size() : end;
        } else if (unit == '\x1b') {
            ++i;
        } else {
            put(unit);
        }
    }
    return lines;
}

} // namespace e2e

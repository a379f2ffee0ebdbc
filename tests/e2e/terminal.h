// Host-side support for the tests that run packed executables the way users meet them rather
// than through the harness: in a terminal of their own, and in a session that ends. Each kind
// of test has a Wine prefix of its own whose sandbox (drive Z:) holds everything its runs
// need, with TEMP and TMP in the sandbox's "temp" folder (tests/e2e/sandbox_prefix).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct Sandbox {
    fs::path prefix;
    fs::path root; // drive Z:
    fs::path temp() const {
        return root / "temp";
    }
};

const Sandbox &terminal_sandbox();
const Sandbox &session_sandbox();

// Packs the test main library and its data (plus `extra_files` small generated files, to make
// unpacking take a while) into `name` in the sandbox, as a console or a windowed executable,
// with further pack options.
void pack_into_sandbox(const Sandbox &sandbox, const std::string &name, bool console,
                       int extra_files, const std::vector<std::string> &options = {});

// Packs a main, the first of `files` (a program or a library: onefile-pack tells them apart),
// and the rest beside it, with no option about its kind, into `name` in the sandbox.
void pack_main_into_sandbox(const Sandbox &sandbox, const std::string &name,
                            const std::vector<fs::path> &files);

// Whether a Wine process of the sandbox's prefix whose command line holds `text` still runs,
// after waiting up to `wait_ms` for it to end.
bool process_left(const Sandbox &sandbox, const std::string &text, int wait_ms);

// A display of its own (Xvfb, 640 x 480), on the first free number.
class VirtualDisplay {
  public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;
    const std::string &name() const {
        return name_;
    }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// A program started under Wine in a pseudo-terminal of its own, as the session leader and
// the terminal's foreground process group, the way a terminal emulator starts a shell.
class Terminal {
  public:
    // Runs `argv` (argv[0] a full path) in the sandbox's root, in the sandbox's prefix, with
    // no display unless `display` names one.
    Terminal(const Sandbox &sandbox, const std::vector<std::string> &argv,
             const std::string &display = "");
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Reads what the program writes until the screen shows `text`; false after `timeout_ms`.
    bool wait_for(const std::string &text, int timeout_ms);
    // Ctrl-C as a terminal delivers it: SIGINT to its foreground process group.
    void press_ctrl_c();
    // Keys typed at the terminal.
    void type(const std::string &keys);
    // Waits until the console reads what is typed: Wine's console switches the terminal to
    // raw mode for a read, and keys typed before that are taken by the terminal's own line
    // editing. False after `timeout_ms`.
    bool wait_for_read(int timeout_ms);
    // Whether the program still runs after reading its output for up to `wait_ms`.
    bool running(int wait_ms);
    // The exit status, as a shell that started the program would see it, after reading the
    // rest of the output; -1 when it did not end within `timeout_ms` (then it is killed).
    int wait_exit(int timeout_ms);
    // What the screen shows: the program's text, Wine's console control sequences resolved.
    std::string screen() const;
    // The same as a terminal leaves it, line by line: a carriage return goes back to the
    // line's start, where later text overwrites, and "erase to the end of the line" erases.
    std::vector<std::string> lines() const;

  private:
    void start();
    bool pump(int timeout_ms);

    Sandbox sandbox_;
    std::vector<std::string> argv_;
    std::string display_;
    int starts_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
    int master_ = -1;
    std::string raw_;
};

} // namespace e2e

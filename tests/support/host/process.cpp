/*
 * Starts programs with posix_spawn and, in run_program, gathers their output through pipes until
 * they exit or the deadline passes. One loop alternates between reading whatever has arrived and
 * asking, without blocking, whether the process has ended, so neither a silent program nor a held
 * pipe can stall it. start_program only spawns and leaves the waiting to its caller.
 */
#include "support/host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

extern char **environ;

namespace test_support {

namespace {

class Pipe {
  public:
    Pipe() {
        // Close-on-exec keeps these descriptors out of spawned programs, including ones another
        // thread starts meanwhile; the copies made by dup2 lose the flag and stay open.
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~Pipe() {
        close(ends_[0]);
        close_write_end();
    }
    // A copy would close the same descriptors a second time.
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read_end() const {
        return ends_[0];
    }
    int write_end() const {
        return ends_[1];
    }
    // Once the program has its copy: the end of the output is seen only when no writer is left.
    void close_write_end() {
        // The -1 makes a second call harmless, which the destructor relies on after an early
        // close.
        if (ends_[1] >= 0) {
            close(ends_[1]);
            ends_[1] = -1;
        }
    }

  private:
    int ends_[2];
};

class FileActions {
  public:
    FileActions() {
        posix_spawn_file_actions_init(&actions_);
    }
    ~FileActions() {
        posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    posix_spawn_file_actions_t *get() {
        return &actions_;
    }

  private:
    posix_spawn_file_actions_t actions_;
};

// The pointers lead into the strings of `texts`, so that vector must outlive the result and stay
// unchanged. The null at the end is what posix_spawn stops at.
std::vector<char *> pointers(const std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (const auto &text : texts) {
        result.push_back(const_cast<char *>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

// PATH is not searched, so argv[0] must be a path, and argv must not be empty. Null actions leave
// the standard streams as inherited.
pid_t spawn(const std::vector<std::string> &argv, const posix_spawn_file_actions_t *actions,
            char *const *environment) {
    std::vector<char *> args = pointers(argv);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environment) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

// This process's environment with `changes` set.
std::vector<std::string> environment_with(const std::map<std::string, std::string> &changes) {
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        // Dropping the changed names first leaves one entry per change: HOME=/a with HOME changed
        // to /b yields only HOME=/b.
        if (changes.count(std::string(variable.substr(0, variable.find('=')))) == 0) {
            result.emplace_back(variable);
        }
    }
    for (const auto &[name, value] : changes) {
        result.push_back(name + "=" + value);
    }
    return result;
}

} // namespace

Ran run_program(const std::vector<std::string> &argv, const RunOptions &options) {
    Pipe out;
    Pipe err;
    FileActions actions;
    // A program that reads its input sees the end at once instead of taking the test's own.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), STDOUT_FILENO);
    // Otherwise the program writes to this process's stderr, and the second pipe stays unused.
    if (options.capture_err) {
        posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), STDERR_FILENO);
    }
    if (!options.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.directory.c_str());
    }
    // Needs a name of its own, because pointers() refers to these strings during the spawn.
    const std::vector<std::string> environment = environment_with(options.environment);
    const pid_t pid = spawn(argv, actions.get(), pointers(environment).data());
    out.close_write_end();
    err.close_write_end();

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.deadline_ms);
    // For "end" this is "\nend\n", so neither "send\n" nor an output of just "end\n" matches.
    const std::string ending = "\n" + options.last_line + "\n";
    auto has_last_line = [&](const std::string &text) {
        return !options.last_line.empty() && text.size() >= ending.size() &&
               text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
    };
    Ran ran;
    // A stream no longer read has a negative descriptor, which poll passes over.
    pollfd streams[] = {{out.read_end(), POLLIN, 0},
                        {options.capture_err ? err.read_end() : -1, POLLIN, 0}};
    std::string *texts[] = {&ran.out, &ran.err};
    auto reading = [&] { return streams[0].fd >= 0 || streams[1].fd >= 0; };
    int status = 0;
    bool ended = false;
    char chunk[65536];
    for (;;) {
        if (!reading()) {
            // Both streams are finished but the process still runs; polling nothing is a 10 ms
            // pause that avoids a busy loop.
            poll(nullptr, 0, 10);
        } else if (poll(streams, 2, 100) > 0) {
            for (size_t i = 0; i < 2; ++i) {
                // Any event leads to a read, a hang-up too, since read then returns the remaining
                // bytes or 0.
                if (streams[i].fd < 0 || streams[i].revents == 0) {
                    continue;
                }
                ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
                if (got > 0) {
                    texts[i]->append(chunk, static_cast<size_t>(got));
                    // Stops reading stdout without waiting for its end, which a process still
                    // holding the pipe could delay.
                    if (i == 0 && has_last_line(ran.out)) {
                        streams[i].fd = -1;
                    }
                } else if (got == 0 || errno != EINTR) {
                    streams[i].fd = -1;
                }
            }
        }
        // This also reaps the process, so `ended` must prevent a second wait below.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            // Under Wine a process's Unix side can outlive its Windows side, and something it
            // started may still hold a pipe: what is there now is all there is.
            for (size_t i = 0; i < 2; ++i) {
                if (streams[i].fd >= 0) {
                    // Once the pipe is empty, read now fails instead of blocking on a writer that
                    // is still there.
                    fcntl(streams[i].fd, F_SETFL, O_NONBLOCK);
                    for (ssize_t got; (got = read(streams[i].fd, chunk, sizeof chunk)) > 0;) {
                        texts[i]->append(chunk, static_cast<size_t>(got));
                    }
                }
            }
            break;
        }
        // Checked after waitpid, so a program found ended in this round is not reported as killed.
        if (std::chrono::steady_clock::now() > deadline) {
            // Only the started process gets the signal, not its children; the wait below then
            // collects it.
            kill(pid, SIGKILL);
            ran.killed = true;
            break;
        }
    }
    if (!ended) {
        waitpid(pid, &status, 0);
    }
    // -1 stands for a kill at the deadline or an end by signal; otherwise this is the exit code.
    ran.status = !ran.killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms,
                const std::string &last_line) {
    RunOptions options;
    options.deadline_ms = deadline_ms;
    options.last_line = last_line;
    return run_program(argv, options);
}

// The caller must wait for the returned process itself, or it remains a zombie after it ends.
pid_t start_program(const std::vector<std::string> &argv) {
    return spawn(argv, nullptr, environ);
}

} // namespace test_support

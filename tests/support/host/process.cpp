#include "support/host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace test_support {

Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms,
                const std::string &last_line) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char *> args;
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    const std::string ending = "\n" + last_line + "\n";
    auto has_last_line = [&](const std::string &out) {
        return !last_line.empty() && out.size() >= ending.size() &&
               out.compare(out.size() - ending.size(), ending.size(), ending) == 0;
    };
    Ran ran;
    pollfd readable = {pipe_ends[0], POLLIN, 0};
    int status = 0;
    bool ended = false;
    bool reading = true;
    char chunk[65536];
    for (;;) {
        if (reading && poll(&readable, 1, 100) > 0) {
            ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
            if (got > 0) {
                ran.out.append(chunk, static_cast<size_t>(got));
                reading = !has_last_line(ran.out);
                continue;
            }
            if (got == 0) {
                reading = false;
            }
        } else if (!reading) {
            poll(nullptr, 0, 10);
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            if (reading) {
                // Under Wine a process's Unix side can outlive its Windows side, and something
                // it started may still hold the pipe: what is there now is all there is.
                fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
                for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
                    ran.out.append(chunk, static_cast<size_t>(got));
                }
            }
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ran.killed = true;
            break;
        }
    }
    close(pipe_ends[0]);
    if (!ended) {
        waitpid(pid, &status, 0);
    }
    ran.status = !ran.killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::vector<int> processes_with(const std::string &text) {
    std::vector<int> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end while it is read: what was read until then is all there is.
        int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::string command;
        char chunk[4096];
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
            command.append(chunk, static_cast<size_t>(got));
        }
        close(fd);
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

} // namespace test_support

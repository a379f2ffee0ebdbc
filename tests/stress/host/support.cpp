#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace stress {

namespace {

Tools paths = {ONEFILE_STRESS_PACKER, ONEFILE_STRESS_HARNESS,  ONEFILE_STRESS_WATCH,
               ONEFILE_STRESS_PLANT,  ONEFILE_STRESS_TEST_DLL, ONEFILE_STRESS_FIXTURE};

} // namespace

const Tools &tools() {
    return paths;
}

void stage_tools(const fs::path &folder) {
    fs::create_directories(folder);
    for (fs::path *program : {&paths.harness, &paths.watch, &paths.plant, &paths.test_library}) {
        fs::path staged = folder / program->filename();
        fs::copy_file(*program, staged, fs::copy_options::overwrite_existing);
        *program = staged;
    }
}

Ran run_program(const std::vector<std::string> &argv, unsigned deadline_ms) {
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
    Ran ran;
    if (spawned != 0) {
        close(pipe_ends[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // The program may end while something it started still holds the pipe (under Wine a
    // process's Unix side can outlive its Windows side): the run ends when the program does,
    // or at the deadline, when it is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    pollfd readable = {pipe_ends[0], POLLIN, 0};
    int status = 0;
    bool ended = false;
    char chunk[65536];
    for (;;) {
        if (poll(&readable, 1, 100) > 0) {
            ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
            if (got > 0) {
                ran.out.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                break;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
            for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
                ran.out.append(chunk, static_cast<size_t>(got));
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
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::u16string decode_token(const std::string &token) {
    std::u16string text;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '%' && i + 4 < token.size()) {
            text += static_cast<char16_t>(std::stoul(token.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            text += static_cast<char16_t>(static_cast<unsigned char>(token[i]));
        }
    }
    return text;
}

std::string utf8(const std::u16string &text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

std::string decode_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hex_utf8(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (unsigned char byte : text) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

namespace {

std::vector<std::pair<std::string, std::string>> report_lines(const std::string &report) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t space = line.find(' ');
        lines.emplace_back(line.substr(0, space),
                           space == std::string::npos ? "" : line.substr(space + 1));
    }
    return lines;
}

std::uint32_t parse_code(const std::string &text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

} // namespace

HarnessResult run_harness(const HarnessRequest &request) {
    std::vector<std::string> argv = wine_command(tools().harness);
    for (const auto &[name, value] : request.environment) {
        argv.insert(argv.end(), {"--set", name + "=" + value});
    }
    for (const auto &name : request.harness_pid_names) {
        argv.insert(argv.end(), {"--set-harness-pid", name});
    }
    if (!request.directory.empty()) {
        argv.insert(argv.end(), {"--directory", request.directory});
    }
    if (request.terminate_after_ms >= 0) {
        argv.insert(argv.end(),
                    {"--event", "0", "--event-after-ms", std::to_string(request.terminate_after_ms),
                     "--terminate-at-event"});
    }
    argv.insert(argv.end(), {"--timeout-ms", std::to_string(request.timeout_ms), "--command",
                             hex_utf8(request.command)});
    HarnessResult result;
    result.report = run_program(argv, request.timeout_ms + 30000).out;
    for (const auto &[label, rest] : report_lines(result.report)) {
        if (label == "exit-code" && rest != "unknown") {
            result.exit_code = parse_code(rest);
        } else if (label == "elapsed-ms") {
            result.elapsed_ms = std::stol(rest);
        } else if (label == "timeout") {
            result.timed_out = true;
        } else if (label == "started") {
            result.created = true;
        } else if (label == "stdout") {
            result.out = decode_hex(rest);
        } else if (label == "stderr") {
            result.err = decode_hex(rest);
        }
    }
    return result;
}

WatchResult run_watch(const WatchRequest &request) {
    std::vector<std::string> argv = wine_command(tools().watch);
    for (const auto &[name, value] : request.environment) {
        argv.insert(argv.end(), {"--set", name + "=" + value});
    }
    if (request.event >= 0) {
        argv.insert(argv.end(), {"--event", std::to_string(request.event), "--event-after-ms",
                                 std::to_string(request.event_after_ms)});
        if (!request.event_marker.empty()) {
            argv.insert(argv.end(), {"--event-after-marker", request.event_marker});
        }
    }
    if (request.sample) {
        argv.insert(argv.end(), {"--sample", "yes"});
    }
    if (request.terminate) {
        argv.insert(argv.end(), {"--terminate", "yes"});
    }
    argv.insert(argv.end(),
                {"--timeout-ms", std::to_string(request.timeout_ms), "--command", request.command});
    WatchResult result;
    result.report = run_program(argv, request.timeout_ms + 30000).out;
    for (const auto &[label, rest] : report_lines(result.report)) {
        std::istringstream fields(rest);
        if (label == "parent-exit" || label == "child-exit") {
            std::string code;
            long at = -1;
            fields >> code >> at;
            std::optional<std::uint32_t> value;
            if (code != "unknown") {
                value = parse_code(code);
            }
            (label == "parent-exit" ? result.parent_exit : result.child_exit) = value;
            (label == "parent-exit" ? result.parent_end_ms : result.child_end_ms) = at;
        } else if (label == "child") {
            result.child_seen = true;
        } else if (label == "child-running") {
            result.child_running = true;
        } else if (label == "timeout") {
            result.timed_out = true;
        } else if (label == "marker") {
            result.marker_ms = std::stol(rest);
        } else if (label == "event" && result.event_ms < 0) {
            int type = 0;
            fields >> type >> result.event_ms;
        } else if (label == "peak") {
            std::string role;
            std::string word;
            Peak peak;
            fields >> role >> word >> peak.working_set >> word >> peak.private_bytes >> word >>
                peak.handles;
            (role == "parent" ? result.parent_peak : result.child_peak) = peak;
        } else if (label == "stdout") {
            result.out = decode_hex(rest);
        }
    }
    return result;
}

AppReport parse_app_report(const std::string &output) {
    AppReport report;
    report.lines = report_lines(output);
    for (const auto &[label, rest] : report.lines) {
        if (label == "pid") {
            report.started = true;
        } else if (label == "return") {
            report.complete = true;
        } else if (label == "main-library") {
            report.main_library = decode_token(rest);
        } else if (label == "say") {
            report.says.push_back(utf8(decode_token(rest)));
        } else if (label == "env") {
            size_t space = rest.find(' ');
            report.environment[rest.substr(0, space)] =
                space == std::string::npos ? u"" : decode_token(rest.substr(space + 1));
        }
    }
    return report;
}

void pack(const fs::path &app_dir, const std::string &main, const fs::path &output,
          const std::vector<std::string> &options) {
    std::vector<std::string> command = {
        tools().packer.string(), "pack",      "--quiet", "--main",        main,      "--company",
        "Quelvo Stress",         "--product", "Stress",  "--app-version", "1.0.0.0", "--output",
        output.string()};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(app_dir.string());
    Ran ran = run_program(command);
    if (ran.status != 0) {
        throw std::runtime_error("onefile-pack failed for " + app_dir.string());
    }
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> listing(const fs::path &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = fs::relative(it->path(), folder).string();
        names.push_back(it->is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string> &items, const std::string &separator) {
    std::string text;
    for (const auto &item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

} // namespace stress

// Runs the benchmark's commands in alternation and writes every figure they yield:
//   onefile-bench-run --runs N --warmup W --report FILE --out TSV [--memory]
//                     --case NAME PREPARE COMMAND ...
// Each round runs PREPARE (untimed, may be empty) and then COMMAND for every case in turn, so
// that drift on a shared machine spreads over all cases alike. A command's wall time is taken
// here; the Windows programs add their own figures as lines in the report file, whose Windows
// path they find in ONEFILE_BENCH_REPORT, set by the caller (only it knows what drive Z: of its
// Wine prefix shows). With --memory the peak resident memory of every
// process of the command is sampled from /proc, anonymous (private) and file-backed apart.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/host/process.hpp"

namespace {

struct Case {
    std::string name, prepare, command;
};

struct Options {
    int runs = 5, warmup = 1;
    std::string report, out;
    bool memory = false;
    std::vector<Case> cases;
};

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--runs") {
            options.runs = std::stoi(value());
        } else if (arg == "--warmup") {
            options.warmup = std::stoi(value());
        } else if (arg == "--report") {
            options.report = value();
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--memory") {
            options.memory = true;
        } else if (arg == "--case") {
            Case c;
            c.name = value();
            c.prepare = value();
            c.command = value();
            options.cases.push_back(c);
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    if (options.report.empty() || options.out.empty() || options.cases.empty())
        throw std::runtime_error("usage: onefile-bench-run --runs N --warmup W --report FILE "
                                 "--out TSV [--memory] --case NAME PREPARE COMMAND ...");
    return options;
}

std::int64_t realtime_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> shell(const std::string &line) {
    return {"/bin/sh", "-c", line};
}

// Waits for pid and reaps every orphan the driver adopted meanwhile.
int wait_for(pid_t pid) {
    for (;;) {
        int status;
        const pid_t done = waitpid(-1, &status, 0);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
}

void run_untimed(const std::string &command) {
    if (command.empty())
        return;
    const int status = wait_for(test_support::start_program(shell(command)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("preparation failed: " + command);
}

// Less file-backed memory than this, and a process has not loaded Wine's own libraries.
constexpr std::uint64_t wine_libraries_floor = 4u << 20;

struct Peak {
    std::string name;
    std::uint64_t anon = 0, file = 0;
};

std::string read_small(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint64_t status_field(const std::string &status, const char *field) {
    const std::size_t at = status.find(field);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 10) * 1024;
}

pid_t parent_of(pid_t pid) {
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state;
    int parent = -1;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent);
    return parent;
}

// Follows the command's processes while it runs. Wine starts a child process through a double
// fork, so children reach the driver as orphans: the driver is their subreaper, and any new
// process whose parent is the driver or a known member belongs to the command.
class Sampler {
  public:
    explicit Sampler(pid_t root) {
        members_.push_back(root);
        peaks_[root] = {};
    }
    void sample() {
        if (++rounds_ % 4 == 1)
            discover();
        for (pid_t pid : members_) {
            const std::string status = read_small("/proc/" + std::to_string(pid) + "/status");
            if (status.empty())
                continue;
            Peak &peak = peaks_[pid];
            // The name changes as sh and Wine's loader exec into the Windows program. Until its
            // exec, a child of Wine's fork still holds its parent's pages, so an exec starts the
            // peaks afresh.
            const std::size_t at = status.find("Name:");
            if (at != std::string::npos) {
                std::string name = status.substr(at + 6, status.find('\n', at) - at - 6);
                if (name != peak.name)
                    peak = {name, 0, 0};
            }
            peak.anon = std::max(peak.anon, status_field(status, "RssAnon:"));
            peak.file = std::max(peak.file, status_field(status, "RssFile:"));
        }
    }
    // The Windows processes in order of appearance, which for the launcher is parent, then
    // child. Left out are the shell, Wine's loader before it becomes the program, and the
    // middle process of Wine's double fork, which ends at once and never maps Wine's libraries.
    std::vector<Peak> peaks() const {
        std::vector<Peak> out;
        for (pid_t pid : members_) {
            const Peak &peak = peaks_.at(pid);
            if (peak.name != "sh" && peak.name.rfind("wine", 0) != 0 &&
                peak.file >= wine_libraries_floor)
                out.push_back(peak);
        }
        return out;
    }

  private:
    void discover() {
        DIR *proc = opendir("/proc");
        if (!proc)
            return;
        const pid_t self = getpid();
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= members_.front() || peaks_.count(pid))
                continue;
            const pid_t parent = parent_of(pid);
            if (parent == self || peaks_.count(parent)) {
                members_.push_back(pid);
                peaks_[pid] = {};
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> members_;
    std::map<pid_t, Peak> peaks_;
    unsigned rounds_ = 0;
};

struct Sample {
    std::string name, metric;
    double value;
};

// Seconds between the Unix epoch and 1601, the origin of the Windows system time.
constexpr std::int64_t windows_epoch_offset_100ns = 116444736000000000LL;

void run_case(const Case &c, const Options &options, std::vector<Sample> &samples, bool keep) {
    run_untimed(c.prepare);
    std::remove(options.report.c_str());
    // exec, so that the process timed and sampled is the command itself, not the shell.
    const std::vector<std::string> command = shell("exec " + c.command);
    const std::int64_t begin = realtime_ns();
    const pid_t pid = test_support::start_program(command);
    int status = 0;
    std::vector<Peak> peaks;
    if (options.memory) {
        Sampler sampler(pid);
        for (;;) {
            sampler.sample();
            const pid_t done = waitpid(-1, &status, WNOHANG);
            if (done == pid)
                break;
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        peaks = sampler.peaks();
    } else {
        status = wait_for(pid);
    }
    const std::int64_t end = realtime_ns();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(c.name + " failed: " + c.command);
    if (!keep)
        return;
    samples.push_back({c.name, "wall", (end - begin) / 1e9});
    std::ifstream report(options.report);
    std::string key;
    while (report >> key) {
        if (!key.empty() && key.back() == '@') {
            std::int64_t stamp;
            report >> stamp;
            const std::int64_t at = (stamp - windows_epoch_offset_100ns) * 100;
            key.pop_back();
            samples.push_back({c.name, key, (at - begin) / 1e9});
            samples.push_back({c.name, key + "_to_end", (end - at) / 1e9});
        } else {
            double seconds;
            report >> seconds;
            samples.push_back({c.name, key, seconds});
        }
    }
    // Named by program and by order among the processes of that program: app.exe#1 is the
    // launcher's parent, app.exe#2 its child.
    std::map<std::string, int> seen;
    for (const Peak &peak : peaks) {
        const std::string prefix = peak.name + "#" + std::to_string(++seen[peak.name]) + "_";
        samples.push_back({c.name, prefix + "private", static_cast<double>(peak.anon)});
        samples.push_back({c.name, prefix + "mapped", static_cast<double>(peak.file)});
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const Options options = parse(argc, argv);
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            throw std::runtime_error("cannot become a subreaper");
        if (!std::getenv("ONEFILE_BENCH_REPORT"))
            throw std::runtime_error("ONEFILE_BENCH_REPORT (the report's Windows path) is not set");

        std::vector<Sample> samples;
        for (int round = 0; round < options.warmup + options.runs; ++round)
            for (const Case &c : options.cases)
                run_case(c, options, samples, round >= options.warmup);

        std::ofstream out(options.out);
        std::map<std::pair<std::string, std::string>, std::vector<double>> grouped;
        std::vector<std::pair<std::string, std::string>> order;
        for (const Sample &s : samples) {
            out << s.name << '\t' << s.metric << '\t' << s.value << '\n';
            auto &values = grouped[{s.name, s.metric}];
            if (values.empty())
                order.push_back({s.name, s.metric});
            values.push_back(s.value);
        }
        for (const auto &key : order) {
            const auto &values = grouped[key];
            std::printf("%s\t%s\t%.6g\t%zu\n", key.first.c_str(), key.second.c_str(),
                        median(values), values.size());
        }
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "onefile-bench-run: " << error.what() << "\n";
        return 1;
    }
}

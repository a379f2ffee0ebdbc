// The stress suite: runs packed test applications under Wine many times, under load, console
// events, damage and hostile environments, checks every run and prints what it tried and what
// came out. With --report it also writes the figures as Markdown.
//
//   onefile-stress --work DIR [--short] [--groups 1,2,3,4,5,6,7] [--seed N] [--report FILE]
//
// Exit status 0 when every check held, 1 when one failed, 2 on a usage or set-up error.

#include "groups.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace stress {
namespace {

Settings parse(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--work") {
            settings.work = fs::absolute(value());
        } else if (arg == "--short") {
            settings.short_run = true;
        } else if (arg == "--seed") {
            settings.seed = std::stoull(value());
        } else if (arg == "--report") {
            settings.report = value();
        } else if (arg == "--groups") {
            settings.groups.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                settings.groups.insert(std::stoi(item));
            }
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (settings.work.empty()) {
        throw std::invalid_argument(
            "usage: onefile-stress --work DIR [--short] [--groups 1,2,3,4,5,6,7] [--seed N] "
            "[--report FILE]");
    }
    return settings;
}

// A group's section of the report; a group that gave up has none.
template <typename Figures> std::string section_of(const Figures &figures) {
    return section(figures);
}
template <typename Figures> std::string section_of(const std::optional<Figures> &figures) {
    return figures ? section(*figures) : "";
}

using Group = std::function<std::string(const Settings &, const Apps &, Findings &)>;

template <typename Run> Group group(Run run) {
    return [run](const Settings &settings, const Apps &apps, Findings &findings) {
        return section_of(run(settings, apps, findings));
    };
}

const std::map<int, Group> groups = {
    {1, group(group_load)},       {2, group(group_events)}, {3, group(group_damage)},
    {4, group(group_hostile)},    {5, group(group_memory)}, {6, group(group_cache)},
    {7, group(group_hard_kills)},
};

double ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1000;
}

// Runs the chosen groups in order; returns their sections of the report.
std::string run_groups(const Settings &settings, Findings &findings) {
    fs::create_directories(settings.work);
    stage_tools(settings.work / "tools");
    bool large = settings.groups.count(2) || settings.groups.count(7) ||
                 (settings.groups.count(5) && !settings.short_run);
    Apps apps = prepare_apps(settings, large);
    std::string sections;
    for (int number : settings.groups) {
        auto started = std::chrono::steady_clock::now();
        sections += groups.at(number)(settings, apps, findings);
        say("   (" + format_ms(ms_since(started)) + " ms)");
    }
    return sections;
}

} // namespace
} // namespace stress

int main(int argc, char **argv) {
    using namespace stress;
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 2;
    }
    Findings findings;
    auto started = std::chrono::steady_clock::now();
    std::string sections;
    try {
        sections = run_groups(settings, findings);
    } catch (const std::exception &error) {
        std::cerr << "onefile-stress: " << error.what() << "\n";
        return 2;
    }
    const double minutes = ms_since(started) / 60000;
    say(findings.failures.empty() ? "all checks held"
                                  : std::to_string(findings.failures.size()) + " checks failed");
    if (!settings.report.empty()) {
        RunFigures run{settings.short_run, settings.seed, minutes,
                       std::thread::hardware_concurrency()};
        const std::string previous = fs::exists(settings.report) ? read_file(settings.report) : "";
        write_file(settings.report, reliability_page(run, sections, findings.failures, previous));
    }
    return findings.failures.empty() ? 0 : 1;
}

// The figures each group of the stress suite hands back, and the Markdown of
// docs/reliability.md written from them: every sentence of that page is in report.cpp.
#pragma once

#include "support.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace stress {

struct LoadFigures {
    std::string main; // "library" or "program"
    std::uint64_t payload_bytes = 0;
    size_t at_once = 0;
    size_t at_once_correct = 0;
    size_t distinct_directories = 0; // over the runs at once and in sequence
    size_t left_after_at_once = 0;   // entries
    double wall_ms = 0;
    size_t in_sequence = 0;
    size_t in_sequence_correct = 0;
    size_t runs_that_left = 0;
    double median_ms = 0;
    long p95_ms = 0;
    long max_ms = 0;
    size_t window = 0; // runs at the start and at the end of the sequence
    double first_median_ms = 0;
    double last_median_ms = 0;
};

struct EventMoment {
    std::string moment;
    size_t tried = 0;
    size_t hung = 0;
    size_t lingered = 0;
    size_t outlived = 0; // children that outlived their parent by more than the limit
    long longest_ms = 0;
    size_t left = 0;
    std::set<std::string> parent_exits;
};
struct EventFigures {
    std::uint64_t payload_bytes = 0;
    size_t files = 0;
    long entry_ms = 0;                // the unpack directory appears
    long unpack_ms = 0;               // the child starts
    std::vector<EventMoment> moments; // in the order of the cases
    std::string default_handling;     // what the platform's default handling program did
};

struct DamageFigures {
    size_t variants = 0;
    std::uint64_t seed = 0;
    size_t frame_size = 0;
    size_t pad_size = 0;
    std::map<std::string, std::map<std::string, size_t>> outcomes; // kind, outcome: count
    std::map<std::string, size_t> totals;                          // outcome: count
};

struct HostileCase {
    std::string name;
    std::string expected;
    std::string outcome;
    bool ok = false;
};
struct HostileFigures {
    std::vector<HostileCase> cases;
};

struct MemoryRow {
    std::string payload;
    Peak parent;
    Peak child;
};
struct MemoryFigures {
    std::vector<MemoryRow> rows;
};

struct CacheDamageRow {
    std::string what;
    size_t rounds = 0;
    size_t failed = 0;
};
struct CacheFigures {
    std::uint64_t payload_bytes = 0;
    size_t rounds = 0;
    size_t concurrent_failed = 0;
    long first_ms = 0;
    size_t kills = 0;
    size_t kills_landed = 0;
    size_t kills_failed = 0;
    std::vector<CacheDamageRow> damaged;
};

struct KillFigures {
    std::string main; // "library" or "program"
    std::uint64_t payload_bytes = 0;
    size_t files = 0;
    long run_ms = 0;
    unsigned at_a_time = 0;
    unsigned sweep_ms = 0; // how long the normal run's application sleeps
    size_t kills = 0;
    size_t killed = 0;
    size_t child_seen = 0;
    long longest_outlived_ms = 0;
    size_t child_running = 0;
    size_t lingering = 0;
    size_t left_by_kills = 0;
    size_t normal_runs = 0; // until none of the kills' directories was left
    long swept_ms = -1;     // from the first normal run's start; -1: not within the normal runs
    size_t left_after = 0;
    size_t processes_left = 0;
};

// The section of each group.
std::string section(const std::vector<LoadFigures> &by_main);
std::string section(const EventFigures &figures);
std::string section(const DamageFigures &figures);
std::string section(const HostileFigures &figures);
std::string section(const MemoryFigures &figures);
std::string section(const CacheFigures &figures);
std::string section(const std::vector<KillFigures> &by_main);

// How the swept moment reads, in the printed lines and in the table.
std::string swept_text(long swept_ms);

struct RunFigures {
    bool short_run = false;
    std::uint64_t seed = 0;
    double minutes = 0;
    unsigned cores = 0;
};
// The whole page: the run's figures, the groups' sections, the platform's limits and the checks
// that failed, followed by the hand-written part of PREVIOUS (the page as it was), which is kept
// from one run to the next.
std::string reliability_page(const RunFigures &run, const std::string &sections,
                             const std::vector<std::string> &failures, const std::string &previous);

} // namespace stress

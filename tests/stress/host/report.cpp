/*
 * Turns the figures measured by the stress groups into Markdown. The section overloads are told
 * apart by the type of their figures, share no state and only hand text back. main.cpp strings the
 * chosen sections together in order of group number and passes them to reliability_page, which
 * sets them between the page's introduction and the platform limits. A section that is not empty
 * therefore starts with its own heading and ends with a blank line, so that whatever follows
 * stands clear of it. The prose is fixed text: limits it names, such as 10 s or 2 ms, do not come
 * from the figures and must be kept in step by hand.
 */
#include "report.h"

#include "suite.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace stress {

std::string section(const std::vector<LoadFigures> &by_main) {
    // The introduction reads the payload size from the first entry, so an empty vector has to
    // leave here, before front() is called on it. The empty string adds nothing to the page, not
    // even a heading.
    if (by_main.empty()) {
        return "";
    }
    std::ostringstream md;
    // One size is printed for all mains, taken from the first entry; the others are taken to use
    // the same tree. The separator row and both rows written in the loop must keep the header's
    // six cells.
    md << "## 1. Load\n\n"
       << "Application: a " << mib(by_main.front().payload_bytes)
       << " tree of the benchmark's shape, with the test main library as its main, and the same "
          "tree with the test program (and the library it imports) beside it as its main. Each "
          "run exits with its own 32-bit code, says its own token and counts the files of its "
          "directory, which must be all of the application's; all runs of a main share one temp "
          "folder.\n\n"
       << "| Main | Tried | Correct | Distinct directories | Left in temp | Time "
          "|\n|---|---|---|---|---|---|\n";
    // Two rows for each main. The second leaves the directories cell empty because
    // distinct_directories already covers the runs at once and in sequence, which the first row
    // marks with "(all runs)". The wall time and the medians are doubles and are rounded by
    // format_ms; p95 and the maximum are whole milliseconds and are streamed as they are.
    for (const LoadFigures &f : by_main) {
        md << "| " << f.main << " | " << f.at_once << " at once | " << f.at_once_correct << " | "
           << f.distinct_directories << " (all runs) | " << f.left_after_at_once
           << " entries | wall " << format_ms(f.wall_ms) << " ms |\n"
           << "| " << f.main << " | " << f.in_sequence << " in sequence | " << f.in_sequence_correct
           << " | | " << f.runs_that_left << " runs | median " << format_ms(f.median_ms)
           << " ms, p95 " << f.p95_ms << " ms, max " << f.max_ms << " ms |\n";
    }
    // The leading newline makes the blank line that ends the table; without it this sentence would
    // be read as another row. The two medians set the start of the sequence against its end, so
    // that runs growing slower as they go on would show.
    md << "\nTime per run in sequence (harness start to end):";
    for (const LoadFigures &f : by_main) {
        // The address test finds the first entry, which gets a space where later ones get a
        // semicolon. It relies on f being a reference into by_main: for a copy the addresses would
        // differ and even the first entry would start with a semicolon.
        md << (&f == &by_main.front() ? " " : "; ") << f.main << " main: first " << f.window
           << " median " << format_ms(f.first_median_ms) << " ms, last " << f.window << " median "
           << format_ms(f.last_median_ms) << " ms";
    }
    md << ".\n\n";
    return md.str();
}

// The "> 5 s" of the column heading is fixed text, while m.outlived was counted by the group
// against its own limit. A change of that limit needs a change here too, or the table misstates
// what was counted.
std::string section(const EventFigures &f) {
    std::ostringstream md;
    md << "## 2. Console events\n\n"
       << "Application: the test main library in a " << mib(f.payload_bytes) << ", " << f.files
       << "-file tree of the benchmark's shape; in a quiet run the unpack directory appears "
       << f.entry_ms << " ms after the launcher starts and the child " << f.unpack_ms
       << " ms after. Events (0 Ctrl-C, 1 Ctrl-Break, 2 close, drawn "
          "at random) are delivered as the console does, by a thread at kernel32's CtrlRoutine "
          "in the parent and, once it exists, the child.\n\n"
       << "| Moment | Tried | Hung | Lingered | Child outlived parent by > 5 s | Left in temp | "
          "Parent exit codes |\n|---|---|---|---|---|---|---|\n";
    for (const auto &m : f.moments) {
        // parent_exits is a set, so each exit code appears once and in sorted order, however many
        // runs ended with it. It is copied into a vector for join. The cell thus tells which codes
        // occurred, not how often.
        md << "| " << m.moment << " | " << m.tried << " | " << m.hung << " | " << m.lingered
           << " | " << m.outlived << " (longest " << m.longest_ms << " ms) | " << m.left << " | "
           << join(std::vector<std::string>(m.parent_exits.begin(), m.parent_exits.end()), ", ")
           << " |\n";
    }
    // Of all this closing prose only default_handling is measured. It is dropped into the middle
    // of a sentence, after "for the first time," and before "under the watcher", so its text has
    // to read as a verb phrase without a full stop.
    md << "\nA file held open by a process outside the run (a detached instance started by the "
          "application) is expected to keep its directory: that instance runs from it and holds "
          "it, and the clean-up leaves a held directory whole.\n\n"
       << "Before the unpack directory exists nothing is deleted: the clean-up removes only "
          "a directory this run created. The events during unpacking are counted from the "
          "moment the unpack directory appears. The start sweep sends events from process "
          "creation to the quiet run's unpack directory in even steps; "
          "the earliest land while the process starts, before the run's handler exists: a "
          "handler the launcher adds as the loader ends the start keeps them and hands them "
          "to the run's handler once it is there, which ends the run with 0xC000013A; later "
          "ones land during the first files. What every one of them must show is the same: no "
          "hang and nothing left in temp.\n\n"
       << "Where the earlier hangs at the start came from: under Wine, the C runtime library "
          "that user32 and shell32 bring adds a console handler as it loads, with the loader's "
          "lock held, and waits for the lock the console holds while a handler runs. A handler "
          "that ended the process at that moment (the launcher's, or Wine's default one before "
          "the launcher's existed) waited for the loader's lock: a backtrace showed the main "
          "thread in SetConsoleCtrlHandler under the C runtime's start within user32's load, and "
          "the event's thread in RtlExitUserProcess under CtrlRoutine. The launcher now loads "
          "user32 before it adds the run's handler, while only the deferring handler, which "
          "needs no lock, takes events.\n\n"
       << "Wine's default handling alone meets the same wait: a program with none of the "
          "launcher's code (tests/stress/windows/default_handling.cpp), whose handler holds a "
          "Ctrl-C for 300 ms and then leaves it to the system while its main thread loads "
          "user32 for the first time, "
       << f.default_handling << " under the watcher.\n\n"
       << "\"Lingered\" counts runs after which a process of the run was still alive in the "
          "host once its Windows side had been reported ended; such a process is killed by its "
          "host ID and the case fails.\n\n"
       << "Where the hangs came from: the tool that delivers the event. Wine makes a remote "
          "thread through a call into the target process and waits for its answer; a target "
          "that ends at that moment (Wine's default handling ending the parent, the job ending "
          "the child with it) never answers, and the tool's main thread waits for good. A "
          "backtrace of a hung run (winedbg, bt all) shows the harness's only thread in "
          "RtlCreateUserThread under CreateRemoteThread, with no process of the launcher left. "
          "The harness and the watcher now make the remote thread on a thread of their own and "
          "abandon it once the target has ended. Runs that ended with their launcher gone but "
          "were counted as hung are counted now by what the launcher did.\n\n";
    return md.str();
}

// The seed is printed beside the number of variants so that a reader can ask for the same random
// draws again with --seed.
std::string section(const DamageFigures &f) {
    std::ostringstream md;
    md << "## 3. Damaged executables\n\n"
       << f.variants << " variants (seed " << f.seed
       << ") of an application of three files packed with the content checksum: a " << f.frame_size
       << "-byte frame, " << f.pad_size
       << " pad bytes. Each run is given 10 s, and the application copies its unpacked "
          "files out as it starts, so that a start on damaged content would show.\n\n"
       << "| Alteration | Variants | Outcomes |\n|---|---|---|\n";
    for (const auto &[kind, counts] : f.outcomes) {
        // The number tried is not stored for a kind but summed from its outcomes. With counts of 3
        // for one outcome and 2 for another the row shows 5 tried, so a variant missing from the
        // outcomes would be missing here as well.
        size_t tried = 0;
        for (const auto &[outcome, n] : counts) {
            tried += n;
        }
        md << "| " << kind << " | " << tried << " | " << counts_text(counts) << " |\n";
    }
    // The totals come from their own map and are not added up from the rows above, so the group
    // has to fill both.
    md << "\nTotals: " << counts_text(f.totals) << ".\n\n";
    return md.str();
}

std::string section(const HostileFigures &f) {
    std::ostringstream md;
    md << "## 4. Hostile environments\n\n"
       << "Every case but the long paths runs the three-file application through the harness "
          "with TEMP and TMP set; the long paths run through the watcher, since the harness "
          "asks for the temp folder itself. After the cases the root of drive Z: is checked for "
          "unpack directories.\n\n"
       << "Long temp paths: Wine 8's GetTempPathW reads TMP and TEMP into MAX_PATH units and "
          "delivers nothing for a longer value. The launcher takes a temporary folder it cannot "
          "get as a failed expansion of `{TEMP}`, rather than unpacking at the root of the "
          "current drive: it reports the expansion's message and aborts. No temp path can "
          "therefore reach the 4096-unit bounds under Wine; on Windows, where GetTempPathW "
          "delivers long values, the abort comes from the bounds.\n\n"
       << "The predicted directory: the parent's directory name is its process ID, the "
          "microseconds of the system time and a seed mixing the performance counter, the "
          "process ID and a stack address. The planter (tests/stress/windows/plant.cpp) starts "
          "the launcher suspended, so its ID is known, freezes ntdll's clock and counter in it, "
          "learns the stack address part from one calibration run (the application reports the "
          "drawn value; every 32-bit seed is tried), then computes the next run's name, makes "
          "the directory with a copy of the main library in it and resumes the launcher. Under "
          "Wine the stack address does not change between runs, so the prediction is exact.\n\n"
       << "| Case | Designed outcome | What happened | Held |\n|---|---|---|---|\n";
    for (const auto &c : f.cases) {
        // An outcome can hold text with line breaks or bars. In a Markdown table a line break ends
        // the row and a bar starts a new cell, so both are replaced in a copy: "a|b" followed by a
        // line break and "c" becomes "a/b c". The name and the expected text go in unchanged and
        // must contain neither.
        std::string outcome = c.outcome;
        std::replace(outcome.begin(), outcome.end(), '\n', ' ');
        std::replace(outcome.begin(), outcome.end(), '|', '/');
        md << "| " << c.name << " | " << c.expected << " | " << outcome << " | "
           << (c.ok ? "yes" : "**no**") << " |\n";
    }
    md << "\n";
    return md.str();
}

std::string section(const MemoryFigures &f) {
    std::ostringstream md;
    // The 500 ms is fixed text and matches the @sleep=500 that group_memory passes to the
    // application; the two have to change together.
    md << "## 5. Memory and handles\n\nPeaks over a whole run, polled every 2 ms by a watcher "
          "(GetProcessMemoryInfo's peak working set and peak pagefile usage, and the process's "
          "entries in the system handle table, since GetProcessHandleCount answers 0 for "
          "another process under Wine). The child's application sleeps 500 ms.\n\n"
       << "| Payload | Parent peak working set | Parent peak private | Parent handles | Child "
          "peak working set | Child peak private | Child handles "
          "|\n|---|---|---|---|---|---|---|\n";
    // A payload whose run gave no peaks has no row, since group_memory skips it after recording a
    // failure. The table can therefore be shorter than the list of payloads, or hold its header
    // alone, and the reason then stands among the failed checks.
    for (const auto &row : f.rows) {
        const Peak &p = row.parent;
        const Peak &c = row.child;
        md << "| " << row.payload << " | " << mib(p.working_set) << " | " << mib(p.private_bytes)
           << " | " << p.handles << " | " << mib(c.working_set) << " | " << mib(c.private_bytes)
           << " | " << c.handles << " |\n";
    }
    md << "\n";
    return md.str();
}

std::string section(const CacheFigures &f) {
    std::ostringstream md;
    // The first two rows are written here because those cases are always reported; the kinds of
    // damage follow from the vector. In the row of kills the number in brackets counts those that
    // landed before the start had ended, so with 20 kills and 18 landed it reads "20 (18 before
    // the end)".
    md << "## 6. Cache\n\n"
       << "The " << mib(f.payload_bytes)
       << " application packed with `--cache`, its cache folder in the run's own temp folder. "
          "After every case the cache folder must hold exactly one entry, equal to the packed "
          "files byte for byte, with its record, and nothing else: no sibling, no entry set "
          "aside.\n\n"
       << "| Case | Runs | Failed |\n|---|---|---|\n"
       << "| 8 concurrent first starts (rounds) | " << f.rounds << " | " << f.concurrent_failed
       << " |\n"
       << "| Killed (TerminateProcess) from 20 ms to the first start's " << f.first_ms
       << " ms, then one start | " << f.kills << " (" << f.kills_landed << " before the end) | "
       << f.kills_failed << " |\n";
    for (const auto &row : f.damaged) {
        md << "| Entry damaged: " << row.what << ", then one start | " << row.rounds << " | "
           << row.failed << " |\n";
    }
    md << "\n";
    return md.str();
}

// Any negative value means that the sweep was not seen to finish, as with the default of -1. Zero
// is a real time and gives "0 ms".
std::string swept_text(long swept_ms) {
    return swept_ms < 0 ? std::string("not within its run") : std::to_string(swept_ms) + " ms";
}

std::string section(const std::vector<KillFigures> &by_main) {
    if (by_main.empty()) {
        return "";
    }
    // The tree, the number of runs at a time and the sleep of the normal runs are described once,
    // from the first entry, and are taken to hold for every main. Only the rows of the table
    // differ by main.
    const KillFigures &first = by_main.front();
    std::ostringstream md;
    // sweep_ms / 1000 is an integer division, so 8000 prints as 8 and a part of a second is
    // dropped; the sleep is expected to be whole seconds. The 3 s of the killed runs is fixed
    // text.
    md << "## 7. Hard kills\n\n"
       << "Application: a " << mib(first.payload_bytes) << ", " << first.files
       << "-file tree of the benchmark's shape, with the test main library as its main, and the "
          "same tree with the test program (and the library it imports) beside it as its main, "
          "sleeping 3 s. The watcher ends the parent with TerminateProcess at a moment drawn "
          "between its start and the time a quiet run takes, "
       << first.at_a_time
       << " runs at a time, all runs of a main in one temp folder; then normal runs in that "
          "folder, one after another until none of the directories the kills left is there, "
          "whose application sleeps "
       << first.sweep_ms / 1000
       << " s and counts the files of its own directory, which must be all of the "
          "application's. A run's sweep deletes one directory after another, in name order, and "
          "stops when the run's own clean-up begins: by design, a backlog longer than one run is "
          "cleared over several starts. Each normal run must take at least one directory, and "
          "the last must leave the folder empty. With a program main the \"child\" is the "
          "program.\n\n"
       << "| Main | Quiet run | Kills | Parent ended by the kill | Child seen | Child ended after "
          "its parent, longest | Child left running | Host process left | Directories left by "
          "the kills | Normal runs until none was left | Swept, from the first normal run's "
          "start | Left after the normal runs | Processes left "
          "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    // Thirteen cells, in the header's order. The kills tried and the parents ended by them are
    // separate figures: with 40 and 37, three parents had ended on their own before the kill came,
    // which the sentence below the table explains.
    for (const KillFigures &f : by_main) {
        md << "| " << f.main << " | " << f.run_ms << " ms | " << f.kills << " | " << f.killed
           << " | " << f.child_seen << " | " << f.longest_outlived_ms << " ms | " << f.child_running
           << " | " << f.lingering << " | " << f.left_by_kills << " | " << f.normal_runs << " | "
           << swept_text(f.swept_ms) << " | " << f.left_after << " entries | " << f.processes_left
           << " |\n";
    }
    // Directories left by the kills cannot be checked against the number of kills, since one
    // killed run may have swept what another left and an early kill leaves none. This says so,
    // lest a lower number be taken for lost data.
    md << "\nA parent the kill missed had ended on its own first. The directories the kills left "
          "are fewer than the kills: killed runs sweep each other's, and a kill before the first "
          "file leaves none.\n\n";
    return md.str();
}

std::string reliability_page(const RunFigures &run, const std::string &sections,
                             const std::vector<std::string> &failures,
                             const std::string &previous) {
    std::ostringstream md;
    // The minutes are formatted apart from the stream so that no precision setting stays behind in
    // md: 12.34 gives "12.3". snprintf also bounds the text to the buffer.
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", run.minutes);
    // One expression writes the page up to the heading of the failed checks. The sections go in as
    // they come, so a run with --groups 1,3 gives a page with just those two, under their fixed
    // numbers. The Wine version is fixed text, not asked of the system.
    md << "# Reliability and security figures\n\n"
       << "Written by `scripts/stress` (" << (run.short_run ? "short" : "full") << " run, seed "
       << run.seed << ", " << took << " minutes on " << run.cores
       << " cores, Wine 8.0). Every run is checked; the figures say what was tried and what "
          "came out.\n\n"
       << "Run it with `scripts/stress` (`--short` for the version in `scripts/test`, "
          "`--groups 1,3` for some groups, `--seed N` for other random draws). The "
          "Windows-side programs are the test harness and test main library of "
          "tests/harness and the suite's own watcher and planter in tests/stress/windows; "
          "the host driver is tests/stress/host.\n\n"
       << sections
       << "## Platform limits\n\n"
          "A host symbolic link to a file, planted in an unpack directory from Linux, looks "
          "like a plain file under Wine 8 (no reparse attribute), and DeleteFileW on it "
          "would delete the file it points to. Its handle's final path names the target, so "
          "the clean-up, which deletes a file only when that path lies below the tree's own, "
          "leaves such a link, with the directories that hold it. A host link to a folder "
          "shows as a reparse point: the clean-up never follows it, and as Wine opens what it "
          "points to whatever the flags ask, the link stays, with the directory that holds "
          "it. Only a process of the same user can plant either.\n\n"
          "Under Wine 8 a console event that reaches the system's default handling while a "
          "thread of the process loads user32, shell32 or gdi32 for the first time hangs the "
          "process for good: the C runtime library they bring adds a console handler as it "
          "loads, with the loader's lock held, while the default handling holds the console's "
          "lock and waits for the loader's to end the process (section 2 shows it with a "
          "program of its own). A parent of the launcher keeps every event from the default "
          "handling from the loader's end of its start on, and makes its own first load of "
          "user32 before its run's handler exists. An application that loads one of Wine's C "
          "runtime libraries for the first time while an event reaches the default handling "
          "in its own process can meet the wait, as any program under Wine can.\n\n"
       << "## Checks that failed\n\n";
    // An explicit "None." shows that the checks held, where an empty section could look like a
    // page cut short. The loop below then has nothing to add.
    if (failures.empty()) {
        md << "None.\n";
    }
    for (const auto &failure : failures) {
        md << "- " << failure << "\n";
    }
    // What the end-to-end tests reach outside the harness is written by hand, below the
    // figures, and kept from one run to the next.
    const std::string kept_heading = "\n## Beyond the harness\n";
    // The newline at the front of the heading makes it match only at the start of a line, and the
    // one at the end only as a whole line. If the heading is reworded here or in the page, the
    // search finds nothing and the hand-written part is dropped from the new page.
    const size_t kept = previous.find(kept_heading);
    if (kept != std::string::npos) {
        // The kept text begins with the newline that was searched for, which gives one blank line
        // after the list of failures. The next run finds the same spot again, so blank lines do
        // not pile up.
        md << previous.substr(kept);
    }
    return md.str();
}

} // namespace stress

// Where a start's time goes: a build of the launcher made for measuring
// (ONEFILE_PHASE_TIMES defined) stamps each phase with the system's precise
// time and, at the process's normal end, appends "<role>.<phase>@ <stamp>"
// lines (100-ns units since 1601) to the file that QUELVO_ONEFILE_PHASE_TIMES
// names. In every other build these calls are empty and compile to nothing.
#pragma once

enum class Phase {
    // The system's creation of the process, before the loader ran.
    created,
    // wWinMain entered: the loader and the runtime's start are behind.
    entry,
    role_selected,
    // The shell's library loaded, for a template that names one of the
    // user's folders (the cache's default does).
    shell_loaded,
    // A cached start: the entry's path known, then the entry checked,
    // whatever the answer.
    cache_located,
    cache_checked,
    // Every file written, by a parent or a cached start.
    unpacked,
    child_created,
    child_ended,
    cleaned_up,
    library_loading,
    run_code,
    run_code_returned,
    count
};

// What the process turned out to be, the lines' first part.
enum class PhaseRole { parent, child, cached };

#ifdef ONEFILE_PHASE_TIMES

// At entry: stamps the process's creation and the entry and arranges for the
// lines to be written at the normal end.
void start_phase_times();
// Stamps the phase; a later stamp of the same phase replaces it.
void mark_phase(Phase phase);
void set_phase_role(PhaseRole role);

#else

inline void start_phase_times() {}
inline void mark_phase(Phase) {}
inline void set_phase_role(PhaseRole) {}

#endif

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "../cache/cache.h"
#include "../cleanup/cleanup.h"
#include "../common/common.h"
#include "../common/phase_times.h"
#include "../common/system_library.h"
#include "../payload/payload.h"
#include "../startup_window/startup_window.h"
#include <onefile/run_names.h>
#include "launcher.h"

// Arguments reach the application exactly as given: no wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

static const wchar_t unpack_template[] = L"" ONEFILE_UNPACK_TEMPLATE;

// Room for a process ID in decimal, in 8-bit and in UTF-16 text.
constexpr size_t pid_text_capacity = 128;

// Fresh run identity values for this run, and this process as the parent of
// the child to come.
static void prepare_parent_environment() {
    unset_env_value(ONEFILE_ENV_START);
    unset_env_value(ONEFILE_ENV_TIME_US);
    unset_env_value(ONEFILE_ENV_RANDOM);
    unset_env_value(ONEFILE_ENV_TEMP);
    char pid_text[pid_text_capacity];
    snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(GetCurrentProcessId()));
    wchar_t pid_wide[pid_text_capacity];
    widen_narrow_text(pid_wide, pid_text_capacity, pid_text);
    set_env_value(ONEFILE_ENV_PARENT, pid_wide);
}

// The unpack template into the unpack directory, as a full path; false when
// it cannot be expanded.
static bool expand_unpack_directory() {
    const bool expanded =
        expand_path_template(unpack_directory.path, unpack_template, wide_path_capacity);
    // A failed expansion may leave nothing to normalise, and the full-path
    // step would abort before the failure is reported.
    if (expanded) {
        set_unpack_directory(unpack_directory.path);
    }
    return expanded;
}

static bool main_is_program() {
    return ONEFILE_BUILD_VALUES.main_kind == onefile::main_kind_program;
}

// A handler that ends the run holds the lock the system keeps while handlers
// run, and needs the loader's lock: to start the deletion's threads and to
// end the process. Under Wine the first load of user32 (also through shell32,
// which imports it) brings the C runtime library, whose start-up adds a
// handler of its own and so waits for the handlers' lock with the loader's
// lock held: such a load while a handler that ends the process runs, Wine's
// default one included, hangs the process for good. That first load comes
// here, while only defer_console_event, which needs no lock, handles events.
// A parent's unpack loads shell32, and user32 with it, anyway: the load
// comes earlier, not in addition.
static bool add_console_handler(PHANDLER_ROUTINE handler) {
    user32_functions();
    if (!SetConsoleCtrlHandler(handler, TRUE)) {
        return false;
    }
    pass_on_deferred_event(handler);
    return true;
}

// Before the application runs in this process: from here on console events
// are its own, and one that came while this process started ends it as the
// system would have.
static void leave_console_events_to_application() {
    SetConsoleCtrlHandler(defer_console_event, FALSE);
    end_if_event_deferred();
}

static void arm_console_handler() {
    if (!add_console_handler(console_control_handler)) {
        exit_with_message(message_no_handler);
    }
}

// A user who closes the start-up window while the unpack runs stops the run
// as Ctrl-C would.
static void interrupt_from_startup_window() {
    end_interrupted_run(false);
}

// The cached start: one process, which unpacks only when the entry is
// missing or damaged and then runs the main library itself, as a child
// would, with the environment a child would see. False when the cache
// cannot be used; nothing is unpacked then.
static bool run_from_cache(int argument_count, wchar_t **arguments, int &exit_code) {
    set_phase_role(PhaseRole::cached);
    void (*start_sweep)() = nullptr;
    const wchar_t *directory = use_cache_entry();
    mark_phase(Phase::cache_checked);
    if (directory == nullptr) {
        const wchar_t *sibling = prepare_cache_sibling();
        if (sibling == nullptr) {
            return false;
        }
        // The sibling is the unpack directory while it fills: an interrupt
        // or an error exit removes it as it removes a per-run directory.
        set_unpack_directory(sibling);
        arm_console_handler();
        begin_startup_display(interrupt_from_startup_window);
        open_payload();
        unpack_payload(unpack_directory.path, false);
        mark_phase(Phase::unpacked);
        stop_if_interrupted();
        directory = complete_cache_sibling();
        end_startup_unpack();
        // From here on console events are the application's own.
        remove_console_handler(console_control_handler);
        // Beside the application once it has loaded, as a per-run parent
        // sweeps: deleting while it loads would make it wait for the system.
        start_sweep = start_cache_sweep;
    }
    export_application_environment(arguments);
    if (main_is_program()) {
        // Until the program ends: it gets the console's events itself, and
        // this process's hard end takes it along through the job.
        add_console_handler(cached_program_control_handler);
        exit_code = static_cast<int>(
            wait_for_cached_program(cache_main_library_path(directory), start_sweep));
    } else {
        leave_console_events_to_application();
        watch_startup_application(GetCurrentProcess(), false);
        exit_code = start_main_library(directory, cache_main_library_path(directory),
                                       argument_count, arguments, start_sweep);
    }
    finish_cache_sweep();
    wait_for_windows_made();
    return true;
}

// A reported error takes what this run unpacked with it: a partial tree on a
// full volume would keep it full, and every retry would add another. A
// cached start that runs from its own sibling holds it: let go first.
static void cleanup_after_error() {
    close_unpacking_file();
    release_cache_directory();
    cleanup_unpack_directory();
    release_child_job();
}

static int run(Role role, int argument_count, wchar_t **arguments) {
    // The inherited values name the run; the child role is this process's
    // only where that run is marked for a child of this build.
    bool expanded = role == Role::child && expand_unpack_directory();
    if (role == Role::child && !(expanded && has_parent_of_this_build())) {
        role = Role::parent;
    }
    if (role == Role::parent) {
        prepare_parent_environment();
        expanded = expand_unpack_directory();
    }
    const onefile::BuildValues &values = ONEFILE_BUILD_VALUES;
    set_payload_source(onefile::payload_blob(), values.payload_length);
    set_cache_source(onefile::payload_blob() + values.payload_length, values.cache_record_length);
    // A directory the clean-up would refuse to delete would stay after every
    // run: a temp folder that has no plain full path is refused as one the
    // system cannot give.
    if (!expanded || (role == Role::parent && !is_unpack_directory_path(unpack_directory.path))) {
        abort_with_expand_failure(unpack_template);
    }

    if (role == Role::parent) {
        set_error_exit_cleanup(cleanup_after_error);
    }
    // A child's parent runs a per-run directory, also in a cached executable
    // that fell back to one.
    if (role == Role::parent && is_cache_mode() && locate_cache_entry(unpack_directory.name)) {
        mark_phase(Phase::cache_located);
        int exit_code;
        if (run_from_cache(argument_count, arguments, exit_code)) {
            return exit_code;
        }
    }

    set_phase_role(role == Role::child ? PhaseRole::child : PhaseRole::parent);
    if (role == Role::child) {
        // Every process that runs from the directory holds it, so that no
        // clean-up deletes it from under this one. A directory whose deletion
        // has begun is gone from under its name, whatever its parent's state:
        // this start becomes a run of its own.
        if (!hold_unpack_directory()) {
            return run(Role::parent, argument_count, arguments);
        }
        open_payload();
        const wchar_t *main_path = unpack_payload(unpack_directory.path, true);
        if (main_is_program()) {
            // The program started this executable again: it runs once more
            // from the run's directory, under this instance's supervision.
            arm_console_handler();
            end_process(launch_and_wait(arguments, main_path));
        }
        leave_console_events_to_application();
        return start_main_library(unpack_directory.path, main_path, argument_count, arguments,
                                  signal_run_code_start);
    }
    arm_console_handler();
    begin_startup_display(interrupt_from_startup_window);
    open_payload();
    unpack_payload(unpack_directory.path, false);
    mark_phase(Phase::unpacked);
    end_startup_unpack();
    // Inherited by the child and whatever it starts with inherited handles.
    hold_unpack_directory();
    end_process(launch_and_wait(arguments, main_is_program() ? unpacked_main_path() : nullptr));
}

// Runs as the loader ends the process's start, before any other thread runs
// code of its own: an event's thread can only begin once it is done, and
// from then on every event finds a handler of this process. Without the
// deferral the system's default handling would end a process at its start,
// which under Wine hangs when it meets the start's first load of user32.
static void NTAPI defer_events_from_start(void *, DWORD reason, void *) {
    if (reason == DLL_PROCESS_ATTACH) {
        SetConsoleCtrlHandler(defer_console_event, TRUE);
    }
}
extern "C" {
__attribute__((section(".CRT$XLB"),
               used)) extern const PIMAGE_TLS_CALLBACK onefile_defer_events_callback =
    defer_events_from_start;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Out of the library search order before anything else can load one.
    start_phase_times();
    SetDllDirectoryW(L"");
    const Role role = select_role();
    mark_phase(Phase::role_selected);
    return run(role, __argc, __wargv);
}

#include "launcher.h"

#include <stdlib.h>
#include <wchar.h>

#include "../common/common.h"
#include "../common/phase_times.h"
#include "../payload/payload.h"
#include "../startup_window/startup_window.h"
#include <onefile/run_names.h>

// How long the application runs before the session's end is watched.
constexpr DWORD session_watch_delay_milliseconds = 250;

// The system's longest command line, 32767 units, and its terminator.
constexpr size_t command_line_capacity = 32768;

static wchar_t module_path[wide_path_capacity];
static wchar_t executable_directory[binary_path_capacity];
static wchar_t child_command_line[command_line_capacity];
static size_t child_command_line_length;
// Set when the arguments do not fit; the rest of the line is then skipped.
static bool child_command_line_overflowed;

// The child's process handle, or null. The main thread alone closes it; the
// lock keeps a console event's thread from waiting on it or terminating
// through it while the main thread reads the exit code and closes it.
static HANDLE child_process;
static SRWLOCK child_lock = SRWLOCK_INIT;
// What became of the child, under the same lock: whether the launcher
// terminated it, and its exit code once the main thread has read it.
static bool child_terminated;
static bool child_exit_read;
static DWORD child_exit_code;

// The job this process and the child run in, with everything the child
// starts: its one handle is this process's, so a parent ended from outside
// takes the whole tree with it. Null when the system refused it. Guarded by
// a lock of its own: an event lets the job go at once, while another event's
// thread may hold child_lock for the whole of the child's time.
static HANDLE child_job;
static SRWLOCK job_lock = SRWLOCK_INIT;

// Room for the IDs of the processes in the job: the application and what it started, far more
// than a run starts.
constexpr DWORD job_process_capacity = 256;
static struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more_ids[job_process_capacity - 1];
} job_processes;

static bool set_job_limits(HANDLE job, DWORD limit_flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = limit_flags;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

// This process joins the job before the child exists, so that the child is
// in it from its creation on. A child put into it after its creation would,
// if the parent were killed in between, be left outside it, suspended for
// good and holding the unpack directory. A launcher that runs in a job of its
// own that refuses this goes on without one.
static HANDLE join_kill_on_close_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    if (!set_job_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

void release_child_job() {
    AcquireSRWLockExclusive(&job_lock);
    if (child_job != nullptr) {
        set_job_limits(child_job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    }
    ReleaseSRWLockExclusive(&job_lock);
}

const ULONG_PTR *list_job_processes(DWORD *count) {
    *count = 0;
    AcquireSRWLockExclusive(&job_lock);
    // A job with more processes than there is room for fills the room and fails with
    // ERROR_MORE_DATA.
    if (child_job != nullptr &&
        (QueryInformationJobObject(child_job, JobObjectBasicProcessIdList, &job_processes,
                                   sizeof job_processes, nullptr) ||
         GetLastError() == ERROR_MORE_DATA)) {
        *count = job_processes.list.NumberOfProcessIdsInList;
    }
    ReleaseSRWLockExclusive(&job_lock);
    return job_processes.list.ProcessIdList;
}

static void fill_module_path() {
    if (module_path[0] != L'\0') {
        return;
    }
    // Empty when the system cannot give the whole path; a path that fits
    // the cache but not a path buffer aborts in the copy.
    const wchar_t *path = get_binary_path(false);
    if (path[0] == L'\0') {
        launcher_abort();
    }
    copy_wide_bounded(module_path, path, wide_path_capacity);
}

static void append_units(const wchar_t *units, size_t count) {
    if (child_command_line_overflowed ||
        count >= command_line_capacity - child_command_line_length) {
        child_command_line_overflowed = true;
        return;
    }
    wmemcpy(child_command_line + child_command_line_length, units, count);
    child_command_line_length += count;
    child_command_line[child_command_line_length] = L'\0';
}

static void append_unit(wchar_t unit) {
    append_units(&unit, 1);
}

static void append_backslashes(size_t count) {
    for (size_t i = 0; i < count; i++) {
        append_unit(L'\\');
    }
}

// Quotes so that the runtime's parse gives the element back: backslashes
// double only where a quote follows them, inside or at the closing quote.
static void append_quoted(const wchar_t *element) {
    append_unit(L'"');
    for (const wchar_t *unit = element;;) {
        size_t backslashes = 0;
        while (*unit == L'\\') {
            backslashes++;
            unit++;
        }
        if (*unit == L'\0') {
            append_backslashes(2 * backslashes);
            break;
        }
        if (*unit == L'"') {
            append_backslashes(2 * backslashes + 1);
        } else {
            append_backslashes(backslashes);
        }
        append_unit(*unit);
        unit++;
    }
    append_unit(L'"');
}

static bool needs_quotes(const wchar_t *element) {
    // An empty element is quoted too, so that the child receives it.
    return element[0] == L'\0' || wcspbrk(element, L" \t\n\v\"") != nullptr;
}

static void append_element(const wchar_t *element, bool separated) {
    if (separated) {
        append_unit(L' ');
    }
    if (needs_quotes(element)) {
        append_quoted(element);
    } else {
        append_units(element, wcslen(element));
    }
}

const wchar_t *build_child_command_line() {
    child_command_line_length = 0;
    child_command_line_overflowed = false;
    child_command_line[0] = L'\0';
    // The runtime's own parse of this process's command line: the arguments
    // run_code would see here, which the child's runtime is to see again.
    // CommandLineToArgvW reads doubled quotes inside quotes differently.
    if (__argc < 1 || __wargv == nullptr) {
        launcher_abort();
    }
    fill_module_path();
    append_element(module_path, false);
    for (int i = 1; i < __argc; i++) {
        append_element(__wargv[i], true);
    }
    return child_command_line_overflowed ? nullptr : child_command_line;
}

const wchar_t *build_program_command_line(const wchar_t *program_path) {
    child_command_line_length = 0;
    child_command_line_overflowed = false;
    child_command_line[0] = L'\0';
    // Argument 0 ends as the runtime ends it: at the closing quote, or at
    // the first blank. What follows reaches the program as the user typed
    // it, with the runtime's parse or the program's own alike.
    const wchar_t *tail = GetCommandLineW();
    if (*tail == L'"') {
        tail++;
        while (*tail != L'\0' && *tail != L'"') {
            tail++;
        }
        if (*tail == L'"') {
            tail++;
        }
    } else {
        while (*tail != L'\0' && *tail != L' ' && *tail != L'\t') {
            tail++;
        }
    }
    // A Windows path holds no quote: quoted, it is one element whatever it
    // holds.
    append_unit(L'"');
    append_units(program_path, wcslen(program_path));
    append_unit(L'"');
    append_units(tail, wcslen(tail));
    return child_command_line_overflowed ? nullptr : child_command_line;
}

void end_child_within(DWORD milliseconds) {
    AcquireSRWLockExclusive(&child_lock);
    if (child_process != nullptr &&
        WaitForSingleObject(child_process, milliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(child_process, 0);
        child_terminated = true;
    }
    ReleaseSRWLockExclusive(&child_lock);
}

bool child_ended_by_itself(DWORD *exit_code) {
    AcquireSRWLockExclusive(&child_lock);
    const bool ended = child_exit_read && !child_terminated;
    if (ended) {
        *exit_code = child_exit_code;
    }
    ReleaseSRWLockExclusive(&child_lock);
    return ended;
}

void export_application_environment(wchar_t **arguments) {
    copy_wide_bounded(executable_directory, get_binary_path(false), binary_path_capacity);
    if (wchar_t *last = wcsrchr(executable_directory, L'\\')) {
        *last = L'\0';
    }
    set_env_value(ONEFILE_ENV_DIRECTORY, executable_directory);
    set_env_value(ONEFILE_ENV_ORIGINAL_ARGV0, arguments[0]);
}

// Starts the application under this process's job with the same standard
// handles and stores it as the child; one that cannot be started ends the
// process with exit code 2. Checked and created under the lock that the
// clean-up takes to end a child: an event either stops this thread before
// the child exists, or finds the child stored.
static HANDLE start_supervised(const wchar_t *application) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    PROCESS_INFORMATION process = {};
    // Stored before the check for an interrupt: an event that lets the job
    // go either finds it or stops this thread before the child exists.
    HANDLE job = join_kill_on_close_job();
    AcquireSRWLockExclusive(&job_lock);
    child_job = job;
    ReleaseSRWLockExclusive(&job_lock);
    AcquireSRWLockExclusive(&child_lock);
    const bool interrupted = is_console_interrupted();
    const bool created =
        !interrupted && CreateProcessW(application, child_command_line, nullptr, nullptr, TRUE,
                                       NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process);
    const DWORD create_error = GetLastError();
    if (created) {
        CloseHandle(process.hThread);
        child_process = process.hProcess;
    }
    ReleaseSRWLockExclusive(&child_lock);
    stop_if_interrupted();
    if (!created) {
        exit_with_system_error(message_launch_failed, create_error);
    }
    return process.hProcess;
}

// Once the child has ended: its exit code (1 when it cannot be read), and
// the job lets what it started go.
static DWORD read_child_exit_code() {
    DWORD exit_code = 0;
    AcquireSRWLockExclusive(&child_lock);
    if (!GetExitCodeProcess(child_process, &exit_code)) {
        exit_code = 1;
    }
    CloseHandle(child_process);
    child_process = nullptr;
    child_exit_code = exit_code;
    child_exit_read = true;
    ReleaseSRWLockExclusive(&child_lock);
    release_child_job();
    return exit_code;
}

// Quoting can make the child's line longer than this process's: the system
// could not start a child with it either.
static void check_command_line(const wchar_t *command_line) {
    if (command_line == nullptr) {
        exit_with_system_error(message_launch_failed, ERROR_FILENAME_EXCED_RANGE);
    }
}

DWORD launch_and_wait(wchar_t **arguments, const wchar_t *program_path) {
    export_application_environment(arguments);
    fill_module_path();
    // Only the run that made the directory sweeps beside it; a program that
    // starts this executable again finds the run's sign already there.
    const bool own_run = is_unpack_directory_created();
    check_command_line(program_path != nullptr ? build_program_command_line(program_path)
                                               : build_child_command_line());
    if (own_run) {
        create_run_sign();
    }
    HANDLE child = start_supervised(program_path != nullptr ? program_path : module_path);
    mark_phase(Phase::child_created);
    watch_startup_application(child, program_path != nullptr);
    if (own_run) {
        start_sweep_once_child_runs(child, program_path == nullptr);
    }
    // Only once the application has run a moment, so that the window costs
    // the start nothing and a run that ends at once (--help, --version) never
    // makes one: where no desktop runs yet, the first window waits for one.
    if (WaitForSingleObject(child, session_watch_delay_milliseconds) == WAIT_TIMEOUT) {
        watch_session_end();
        WaitForSingleObject(child, INFINITE);
    }
    const DWORD exit_code = read_child_exit_code();
    mark_phase(Phase::child_ended);

    // After an interrupt the event's thread alone deletes the directory.
    stop_if_interrupted();
    cleanup_unpack_directory();
    mark_phase(Phase::cleaned_up);
    finish_sweep_after_run();
    wait_for_windows_made();
    return exit_code;
}

DWORD wait_for_cached_program(const wchar_t *program_path, void (*once_loaded)()) {
    check_command_line(build_program_command_line(program_path));
    HANDLE program = start_supervised(program_path);
    mark_phase(Phase::child_created);
    watch_startup_application(program, true);
    if (once_loaded != nullptr) {
        WaitForSingleObject(program, program_load_milliseconds);
        once_loaded();
    }
    WaitForSingleObject(program, INFINITE);
    const DWORD exit_code = read_child_exit_code();
    mark_phase(Phase::child_ended);
    return exit_code;
}

void end_with_child_within(DWORD milliseconds) {
    end_child_within(milliseconds);
    DWORD exit_code = STATUS_CONTROL_C_EXIT;
    AcquireSRWLockExclusive(&child_lock);
    if (child_exit_read) {
        exit_code = child_exit_code;
    } else if (child_process != nullptr && !child_terminated) {
        GetExitCodeProcess(child_process, &exit_code);
    }
    ExitProcess(exit_code);
}

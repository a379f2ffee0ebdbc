// The launcher's two roles: the parent unpacks, starts the child and cleans
// up; the child runs the main library in-process.
#pragma once

#include <windows.h>

#include "../paths/paths.h"

enum class Role { parent, child };

// The per-run directory, each part computed once where the directory is
// set. Every unit after the path's terminator is zero, so that it is always
// followed by a second zero unit.
struct UnpackDirectory {
    wchar_t path[wide_path_capacity];
    // The folder it lies in, up to and including the last backslash; empty
    // for a path without one.
    wchar_t temp_folder[wide_path_capacity];
    // The last component, the run's name, within path.
    const wchar_t *name;
};
extern UnpackDirectory unpack_directory;

// Makes path, as a full path, the unpack directory. Aborts when the system
// cannot give the full path or it does not fit.
void set_unpack_directory(const wchar_t *path);

// A child role needs two answers. The first, before the handshake: child
// role when QUELVO_ONEFILE_PARENT names a process that may be running and
// whose image, where it can be read, is this very executable file; parent
// role otherwise. Changes nothing.
Role select_role();

// The second, once the unpack directory has been expanded from the inherited
// values: true when the run has the sign that a parent of this very build
// makes for the child it starts. An instance that runs the application
// itself (the cache's) makes none; one of another build makes its own,
// under another name.
bool has_parent_of_this_build();

// The name of the run's sign, a named event: "Local\", the unpack
// directory's name, "_" and this build's identity. Valid until the next call.
const wchar_t *run_sign_name();

// What role selection learns about the process QUELVO_ONEFILE_PARENT names.
enum class NamedProcess { this_executable, other_executable, unverified, absent };

// Absent unless the process may be running; then opens it and compares its
// image, read in full, with this executable's resolved binary path. A
// process that refuses to be opened, or whose image cannot be read, is
// unverified.
NamedProcess look_at_named_process(DWORD process_id);

// Loads the main library from the directory the application lies in and
// returns what its run_code returns; before_run_code, when given, runs just
// before the call. A library that fails to load, or has no run_code, ends
// the process with exit code 2.
int start_main_library(const wchar_t *directory, const wchar_t *main_library_path,
                       int argument_count, wchar_t **arguments,
                       void (*before_run_code)() = nullptr);

// Sets QUELVO_ONEFILE_DIRECTORY and QUELVO_ORIGINAL_ARGV0 for the application.
void export_application_environment(wchar_t **arguments);

// Starts the child, or with a program path that program in the child's
// place, with the same standard handles, waits for it under the job and the
// console's supervision, runs the clean-up and returns its exit code (1 when
// it cannot be read). One that cannot be started ends the process with exit
// code 2.
DWORD launch_and_wait(wchar_t **arguments, const wchar_t *program_path);

// How long a program main runs before it counts as loaded: it gives no sign.
constexpr DWORD program_load_milliseconds = 250;

// In a cached start: starts the cached program with this process's
// command line after argument 0 and the same standard handles, in the job,
// and returns its exit code once it has ended. once_loaded, when given, runs
// once the program has run program_load_milliseconds, or has ended sooner.
DWORD wait_for_cached_program(const wchar_t *program_path, void (*once_loaded)());

// Gives a running child up to the given time to end (terminating it then),
// and ends this process with its exit code, else with STATUS_CONTROL_C_EXIT.
[[noreturn]] void end_with_child_within(DWORD milliseconds);

// The console events of a cached start that waits for its program: the
// program gets them too and decides; Ctrl-C and Ctrl-Break leave this
// process waiting, and a close, logoff or shutdown hands on its exit code
// before the system ends this process.
BOOL WINAPI cached_program_control_handler(DWORD event);

// The child's command line: the module path, then every argument of this
// process as the runtime parsed it, re-quoted so that the child's runtime
// parses the same vector.
// Valid until the next call. Null when the line would exceed 32767 units.
const wchar_t *build_child_command_line();

// A program main's command line: its path, quoted, as argument 0, then this
// process's command line after its argument 0, unchanged.
// Valid until the next call. Null when the line would exceed 32767 units.
const wchar_t *build_program_command_line(const wchar_t *program_path);

// Creates the run's sign, which gives the child its role and through which
// the child tells the sweep that it has reached run_code; before the child is
// created, so that the child finds it. A sign that cannot be created ends
// the process with the launch failure.
void create_run_sign();

// Waits until the child signals that it is about to call run_code, or a
// program that gives no signal has run a moment, then starts a thread that
// deletes what runs ended from outside left in the temp folder of the unpack
// directory, beside the application's run. Returns without a sweep when the
// child ends first; without a signal to wait for it starts the thread at
// once.
void start_sweep_once_child_runs(HANDLE child, bool child_signals);

// After the run's own deletion, on the main thread: gives a sweep that has
// not yet looked at every directory (the application returned before it
// could) a short, bounded time more; the process's end stops what remains.
void finish_sweep_after_run();

// In the child: sets the parent's signal, when there is one.
void signal_run_code_start();

// Lets the sweep begin no further deletion: this run's own clean-up is next.
void stop_sweep();

// Lets programs the application started outlive this process, as they would
// without the child's job: called at every designed end once a child has
// been started. Only a parent that dies without it takes them along.
void release_child_job();

// The IDs of the processes in the child's job, this one among them, and
// their count; none when there is no job. Valid until the next call.
const ULONG_PTR *list_job_processes(DWORD *count);

// Gives a running child up to the given time to end, then terminates it with
// exit code 0. Does nothing when no child is stored.
void end_child_within(DWORD milliseconds);

// True, with its exit code, once the main thread has read the exit code of a
// child that ended by itself; false while there is none, or when the launcher
// had to terminate it.
bool child_ended_by_itself(DWORD *exit_code);

// Holds the unpack directory for as long as this process and the processes
// it starts with inherited handles live, or until the clean-up releases it.
// False when the directory does not exist, or its deletion has begun: then
// nothing may run from it.
bool hold_unpack_directory();

// Ends a child that still runs, releases this process's hold, then deletes
// the unpack directory if this run created it and no other process holds it;
// runs on the main thread and on console event threads alike, and reports
// nothing.
void cleanup_unpack_directory();

// Ends a run that the console or the session interrupts: gives a running
// child its time to end, stops the main thread, deletes the unpack directory
// and ends the process, with the child's exit code when it ended by itself,
// else with STATUS_CONTROL_C_EXIT. When the system ends the process soon
// (console close, logoff, shutdown) it lets the job go at once and keeps
// the child's time short. The child's time begins with pass_on, when given,
// which hands the event on to the application by the moment (in
// GetTickCount64's terms) that time ends.
[[noreturn]] void end_interrupted_run(bool system_ends_process,
                                      void (*pass_on)(ULONGLONG deadline) = nullptr);

// Ends the run on interrupt, close, logoff and shutdown events. Other events
// are left alone.
BOOL WINAPI console_control_handler(DWORD event);

// Added first of all: keeps the interrupt, close, logoff and shutdown events
// that come before a process's own handler for it, and tells the system
// they are dealt with, so that its default handling does not end the
// process while it starts.
BOOL WINAPI defer_console_event(DWORD event);
// Hands an event that defer_console_event kept to handler, on a thread of
// its own as the system would; nothing when none came.
void pass_on_deferred_event(PHANDLER_ROUTINE handler);
// Ends the process as the system's default handling would when an event
// was kept: for a process that adds no handler of its own.
void end_if_event_deferred();

// Starts a thread with a hidden top-level window that ends the run when the
// session ends, the only way logoff and shutdown reach a process that has
// loaded user32. Best effort: without a desktop nothing is watched.
void watch_session_end();

// Waits, bounded, until every window this process began to make (the session
// window, a start-up window) is made or has failed to be. Under Wine the
// first window of a session starts the desktop process, which keeps the
// standard error of the process that started it: if this process ends before
// the desktop is up, Wine never closes that desktop, and a pipe read to its
// end (a shell's $(... 2>&1)) is never closed. Call before a process that
// made windows ends by itself.
void wait_for_windows_made();

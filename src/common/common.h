// Environment access, narrow-to-wide widening, error reporting and the ways
// the launcher ends a process. Shared by every other part of the launcher.
#pragma once

#include <stddef.h>
#include <windows.h>

// The system's longest environment value (32767 units) and its terminator.
constexpr size_t env_value_capacity = 32768;

// Returns a new heap copy of the variable's value, owned by the caller and
// never released, or nullptr when the variable is absent or empty, when its
// value does not fit env_value_capacity, or when the copy cannot be made.
// Names are 8-bit text of at most 39 characters; a longer name aborts.
wchar_t *get_env_value(const char *name);

// Set or remove a variable of the process environment, which processes
// started later inherit. The outcome is not checked.
void set_env_value(const char *name, const wchar_t *value);
void unset_env_value(const char *name);

// Converts one 8-bit character with the runtime's multibyte conversion;
// aborts unless it gives exactly one UTF-16 unit.
wchar_t widen_character(char character);

// Widens text character by character into output (capacity units, terminator
// included); aborts when it does not fit.
void widen_narrow_text(wchar_t *output, size_t capacity, const char *text);

// The fixed messages.
#include "messages.h"

// Sets what every reported error (exit code 2) runs after its message and
// before the process ends, on the thread that reports it; not once a console
// event is cleaning up. Nothing runs until it is set.
void set_error_exit_cleanup(void (*cleanup)());

// Each message below is one line ending in CR LF, written with one call: to a
// console as UTF-16, to a file or a pipe as UTF-8. A stream the process was
// not given gets nothing. Only the main thread reports.

// Writes text to standard output, then ends with exit code 2.
[[noreturn]] void exit_with_message(const char *text);

// Writes "text ([Error n] system text)" to standard error, the system's text
// in US English.
void print_system_error(const char *text, DWORD error);

// print_system_error, then exit code 2.
[[noreturn]] void exit_with_system_error(const char *text, DWORD error);

// The open-failure message around the path on standard error, exit code 2.
[[noreturn]] void exit_with_open_failure(const wchar_t *path);

// The expansion-failure message around the template on standard error, then
// abort.
[[noreturn]] void abort_with_expand_failure(const wchar_t *path_template);

// Ends the process at once, without flushing or cleaning anything up: the
// system's fail-fast with FAST_FAIL_FATAL_APP_EXIT where it exists, exit code
// 3 elsewhere. Never shows a dialog, never exits with 2.
[[noreturn]] void launcher_abort();

// The normal end of the process with the given code, through the runtime's
// exit. Once a console event has begun a clean-up (mark_console_interrupt),
// the calling thread stops here for good instead and leaves the end to the
// event's thread.
[[noreturn]] void end_process(DWORD code);

// Called by the main thread where it may stop: once a console event has
// begun a clean-up, stops the calling thread for good, as end_process does,
// so that nothing more is written or started.
void stop_if_interrupted();
bool is_console_interrupted();

// Called by the main thread: removes a console handler. A handler that is
// running holds the lock the removal waits for, and may itself wait for the
// main thread to stop: during the removal the main thread counts as stopped,
// and it stops for good once the removal returns after an event.
void remove_console_handler(PHANDLER_ROUTINE handler);

// On a console event's thread: records that the event is cleaning up. Does
// not return when the main thread has already begun the normal end.
void mark_console_interrupt();

// On a console event's thread, after mark_console_interrupt: waits until the
// main thread has stopped, at most the given time and never longer than the
// write of a large file may take.
void wait_for_main_thread_stop(DWORD at_most_milliseconds);

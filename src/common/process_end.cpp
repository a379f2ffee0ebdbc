#include "common.h"

#include <atomic>
#include <stdlib.h>

// Taken by the main thread for good once it ends the process, and briefly by a
// console event's thread to record that it is cleaning up, so that exactly one
// of the two decides the exit code.
static SRWLOCK exit_lock = SRWLOCK_INIT;
static std::atomic<bool> console_interrupted{false};
// Set when the main thread has stopped for good after an interrupt.
static HANDLE main_thread_stopped;
// Under exit_lock: the main thread is removing a console handler, and counts
// as stopped meanwhile.
static bool main_thread_removing_handler;

// How long an event's thread waits for the main thread to reach a point where
// it stops: the end of the file it is writing, or of its own clean-up.
constexpr DWORD main_thread_stop_milliseconds = 30000;

[[noreturn]] static void stop_main_thread() {
    SetEvent(main_thread_stopped);
    for (;;) {
        Sleep(INFINITE);
    }
}

void end_process(DWORD code) {
    AcquireSRWLockExclusive(&exit_lock);
    if (console_interrupted.load()) {
        // The event's thread ends the process once its clean-up is done.
        ReleaseSRWLockExclusive(&exit_lock);
        stop_main_thread();
    }
    exit(static_cast<int>(code));
}

void stop_if_interrupted() {
    if (console_interrupted.load()) {
        stop_main_thread();
    }
}

bool is_console_interrupted() {
    return console_interrupted.load();
}

void mark_console_interrupt() {
    // Blocks for good when the main thread is already ending the process: the
    // event then comes too late to change the outcome.
    AcquireSRWLockExclusive(&exit_lock);
    if (main_thread_stopped == nullptr) {
        main_thread_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    console_interrupted.store(true);
    if (main_thread_removing_handler) {
        SetEvent(main_thread_stopped);
    }
    ReleaseSRWLockExclusive(&exit_lock);
}

// Under exit_lock, as mark_console_interrupt decides whether to wait.
static void set_removing_handler(bool removing) {
    AcquireSRWLockExclusive(&exit_lock);
    main_thread_removing_handler = removing;
    const bool interrupted = console_interrupted.load();
    ReleaseSRWLockExclusive(&exit_lock);
    if (interrupted) {
        stop_main_thread();
    }
}

void remove_console_handler(PHANDLER_ROUTINE handler) {
    set_removing_handler(true);
    SetConsoleCtrlHandler(handler, FALSE);
    set_removing_handler(false);
}

void wait_for_main_thread_stop(DWORD at_most_milliseconds) {
    WaitForSingleObject(main_thread_stopped, at_most_milliseconds < main_thread_stop_milliseconds
                                                 ? at_most_milliseconds
                                                 : main_thread_stop_milliseconds);
}

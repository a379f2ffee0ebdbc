#include "launcher.h"

#include <atomic>

#include "../cleanup/cleanup.h"
#include "../common/common.h"
#include "../payload/payload.h"

// Ctrl-C and Ctrl-Break leave the run the time it needs. After a console
// close, a logoff or a shutdown the system ends the process about 5 seconds
// after the event: the application gets 2 of them, the deletion (2.5 s for a
// large application) the rest, and what the system cuts short stays in the
// temporary folder under its own name, for the next start's sweep.
constexpr DWORD child_grace_milliseconds = 5000;
constexpr DWORD ending_session_grace_milliseconds = 2000;

// This process's hold on the unpack directory, or null. Taken by whichever
// thread releases it, so that it is closed once.
static std::atomic<HANDLE> unpack_directory_hold{nullptr};

bool hold_unpack_directory() {
    HANDLE hold = hold_directory(unpack_directory.path);
    unpack_directory_hold.store(hold);
    return hold != nullptr;
}

void cleanup_unpack_directory() {
    stop_sweep();
    end_child_within(child_grace_milliseconds);
    if (HANDLE hold = unpack_directory_hold.exchange(nullptr)) {
        CloseHandle(hold);
    }
    // A directory that stood before this run began is not this run's to
    // delete, whatever its name.
    if (!is_unpack_directory_created()) {
        return;
    }
    delete_unpack_directory(unpack_directory.path);
}

// What is left of a time that began at started; none once it has run out.
static DWORD time_left(ULONGLONG started, DWORD milliseconds) {
    const ULONGLONG spent = GetTickCount64() - started;
    return spent < milliseconds ? static_cast<DWORD>(milliseconds - spent) : 0;
}

void end_interrupted_run(bool system_ends_process, void (*pass_on)(ULONGLONG deadline)) {
    mark_console_interrupt();
    // The system may end this process at any moment from here on, and what
    // the application started must not end with it.
    if (system_ends_process) {
        release_child_job();
    }
    const DWORD grace =
        system_ends_process ? ending_session_grace_milliseconds : child_grace_milliseconds;
    const ULONGLONG started = GetTickCount64();
    if (pass_on != nullptr) {
        pass_on(started + grace);
    }
    // The child first: the main thread may be waiting for it without a time
    // limit. Then the main thread stops before the next file it would write,
    // and the deletion meets a tree that no longer grows; where the system
    // leaves no time for a large file's write to end, the deletion goes on
    // beside it and leaves that file.
    end_child_within(time_left(started, grace));
    wait_for_main_thread_stop(system_ends_process ? time_left(started, grace) : INFINITE);
    cleanup_unpack_directory();
    release_child_job();
    wait_for_windows_made();
    // A tool that handles the interrupt and returns its own code is heard.
    // Otherwise what the system's default handling would end the process
    // with; not every implementation of it does, and an interrupted run must
    // never look like a success.
    DWORD exit_code = 0;
    if (!child_ended_by_itself(&exit_code)) {
        exit_code = STATUS_CONTROL_C_EXIT;
    }
    ExitProcess(exit_code);
}

BOOL WINAPI console_control_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        end_interrupted_run(false);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_interrupted_run(true);
    default:
        return FALSE;
    }
}

// The first event that came before the process's own handler, or none.
constexpr LONG no_deferred_event = -1;
static std::atomic<LONG> deferred_event{no_deferred_event};
// What pass_on_deferred_event hands on, once.
static PHANDLER_ROUTINE passed_on_handler;
static DWORD passed_on_event;

BOOL WINAPI defer_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        LONG none = no_deferred_event;
        deferred_event.compare_exchange_strong(none, static_cast<LONG>(event));
        return TRUE;
    }
    default:
        return FALSE;
    }
}

static DWORD WINAPI deferred_event_thread(void *) {
    return passed_on_handler(passed_on_event);
}

void pass_on_deferred_event(PHANDLER_ROUTINE handler) {
    const LONG event = deferred_event.exchange(no_deferred_event);
    if (event == no_deferred_event) {
        return;
    }
    passed_on_handler = handler;
    passed_on_event = static_cast<DWORD>(event);
    HANDLE thread = CreateThread(nullptr, 0, deferred_event_thread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        // The end the system's handling would have given it.
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    CloseHandle(thread);
}

void end_if_event_deferred() {
    if (deferred_event.load() != no_deferred_event) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

BOOL WINAPI cached_program_control_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // What the program started must not end with this process.
        release_child_job();
        end_with_child_within(ending_session_grace_milliseconds);
    default:
        return FALSE;
    }
}

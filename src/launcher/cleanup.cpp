#include "launcher.h"

#include <atomic>

#include "../cleanup/cleanup.h"
#include "../common/common.h"
#include "../payload/payload.h"

constexpr DWORD child_grace_milliseconds = 5000;

// This process's hold on the unpack directory, or null. Taken by whichever
// thread releases it, so that it is closed once.
static std::atomic<HANDLE> unpack_directory_hold{nullptr};

bool hold_unpack_directory() {
    HANDLE hold = hold_directory(unpack_directory);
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
    delete_unpack_directory(unpack_directory);
}

void end_interrupted_run() {
    mark_console_interrupt();
    // The child first: the main thread may be waiting for it without a time
    // limit. Then the main thread stops before the next file it would write,
    // and the deletion meets a tree that no longer grows.
    end_child_within(child_grace_milliseconds);
    wait_for_main_thread_stop();
    cleanup_unpack_directory();
    release_child_job();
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
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_interrupted_run();
    default:
        return FALSE;
    }
}

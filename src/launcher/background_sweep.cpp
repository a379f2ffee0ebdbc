#include "launcher.h"

#include <atomic>

#include "../cache/cache.h"
#include "../cleanup/cleanup.h"
#include "../common/common.h"

// How long the end of a run that ended before its sweep did gives the sweep:
// an application that returns at once (--version, --help) never leaves it
// the time beside it, and the user waits this long at most, only while
// something is left to delete. What remains waits for the next start.
constexpr DWORD sweep_after_run_milliseconds = 500;

static std::atomic<bool> sweep_stopped{false};
// Set when a pass has looked at every directory of the temp folder.
static std::atomic<bool> sweep_completed{false};
// The thread of the last pass, or null; only the main thread uses it.
static HANDLE sweep_thread_handle;

// The run's sign (run_sign_name), set by the child just before it calls
// run_code; null when the sweep cannot wait for it.
static HANDLE start_signal;

static DWORD WINAPI sweep_thread(void *) {
    sweep_abandoned_directories(unpack_directory.temp_folder, sweep_stopped);
    // A cache executable that fell back to this mode: its cache folder may
    // hold what keeps the cache from being used (older builds on a full
    // volume).
    if (!sweep_stopped.load()) {
        sweep_cache_folder();
    }
    if (!sweep_stopped.load()) {
        sweep_completed.store(true);
    }
    return 0;
}

// The temp folder is the unpack directory's; false when it has none.
static bool has_temp_folder() {
    return unpack_directory.temp_folder[0] != L'\0';
}

// Not stopped by force: the process's end ends it.
static void start_sweep_thread() {
    sweep_thread_handle = CreateThread(nullptr, 0, sweep_thread, nullptr, 0, nullptr);
    if (sweep_thread_handle != nullptr) {
        SetThreadPriority(sweep_thread_handle, THREAD_PRIORITY_BELOW_NORMAL);
    }
}

void create_run_sign() {
    start_signal = CreateEventW(nullptr, TRUE, FALSE, run_sign_name());
    // Without its sign the child would take the parent role, and so would
    // its own child, level after level.
    if (start_signal == nullptr) {
        exit_with_system_error(message_launch_failed, GetLastError());
    }
    // One that existed before is not this run's: the sweep does not wait on it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(start_signal);
        start_signal = nullptr;
    }
}

void start_sweep_once_child_runs(HANDLE child, bool child_signals) {
    // Wine's server serves one request at a time: deleting while the child
    // loads would make every start pay for another run's leftovers. The
    // main thread waits here rather than a thread of the sweep's own: under
    // Wine a thread that left its one wait just as another process created a
    // thread in this one (as console events arrive) was seen to keep that
    // creation, and this process's end, from finishing.
    // A program gives no sign: it has loaded once it has run a moment.
    if (!child_signals) {
        if (WaitForSingleObject(child, program_load_milliseconds) != WAIT_TIMEOUT) {
            return;
        }
    } else if (start_signal != nullptr) {
        HANDLE waited[] = {child, start_signal};
        if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            return;
        }
    }
    if (has_temp_folder()) {
        start_sweep_thread();
    }
}

void finish_sweep_after_run() {
    const ULONGLONG started = GetTickCount64();
    if (sweep_completed.load() || !has_temp_folder()) {
        return;
    }
    // A pass that was stopped for this run's own deletion lets go at its
    // next entry.
    if (sweep_thread_handle != nullptr) {
        if (WaitForSingleObject(sweep_thread_handle, sweep_after_run_milliseconds) !=
            WAIT_OBJECT_0) {
            return;
        }
        CloseHandle(sweep_thread_handle);
    }
    const ULONGLONG spent = GetTickCount64() - started;
    if (sweep_completed.load() || spent >= sweep_after_run_milliseconds) {
        return;
    }
    sweep_stopped.store(false);
    start_sweep_thread();
    if (sweep_thread_handle != nullptr &&
        WaitForSingleObject(sweep_thread_handle, static_cast<DWORD>(sweep_after_run_milliseconds -
                                                                    spent)) == WAIT_TIMEOUT) {
        stop_sweep();
    }
}

void stop_sweep() {
    sweep_stopped.store(true);
    stop_cache_sweep();
}

void signal_run_code_start() {
    HANDLE signal = OpenEventW(EVENT_MODIFY_STATE, FALSE, run_sign_name());
    if (signal != nullptr) {
        SetEvent(signal);
        CloseHandle(signal);
    }
}

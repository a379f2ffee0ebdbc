#include "launcher.h"

#include <atomic>
#include <wchar.h>

#include "../cache/cache.h"
#include "../cleanup/cleanup.h"
#include "../common/common.h"

static wchar_t temp_folder[wide_path_capacity];
static std::atomic<bool> sweep_stopped{false};

// The run's sign (run_sign_name), set by the child just before it calls
// run_code; null when the sweep cannot wait for it.
static HANDLE start_signal;

static DWORD WINAPI sweep_thread(void *) {
    sweep_abandoned_directories(temp_folder, sweep_stopped);
    // A cache executable that fell back to this mode: its cache folder may
    // hold what keeps the cache from being used (older builds on a full
    // volume).
    if (!sweep_stopped.load()) {
        sweep_cache_folder();
    }
    return 0;
}

void prepare_sweep() {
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

void start_sweep_once_child_runs(HANDLE child) {
    // Wine's server serves one request at a time: deleting while the child
    // loads would make every start pay for another run's leftovers. The
    // main thread waits here rather than a thread of the sweep's own: under
    // Wine a thread that left its one wait just as another process created a
    // thread in this one (as console events arrive) was seen to keep that
    // creation, and this process's end, from finishing.
    if (start_signal != nullptr) {
        HANDLE waited[] = {child, start_signal};
        if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            return;
        }
    }
    const size_t folder_length = static_cast<size_t>(unpack_directory_name() - unpack_directory);
    if (folder_length == 0) {
        return;
    }
    wmemcpy(temp_folder, unpack_directory, folder_length);
    temp_folder[folder_length] = L'\0';
    // Not waited for, and never stopped by force: the process's end ends it.
    HANDLE thread = CreateThread(nullptr, 0, sweep_thread, nullptr, 0, nullptr);
    if (thread != nullptr) {
        SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
        CloseHandle(thread);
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

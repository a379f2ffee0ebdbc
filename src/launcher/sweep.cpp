#include "launcher.h"

#include <atomic>

#include "../cleanup/cleanup.h"

static wchar_t temp_folder[wide_path_capacity];
static std::atomic<bool> sweep_stopped{false};

// The child's start comes first. Wine's server serves one request at a time
// and the disk one writer well: a sweep that deletes while the child loads
// made its start several times slower. A run that ends within this time
// sweeps nothing; a later, longer one does.
constexpr DWORD sweep_delay_milliseconds = 1000;

static DWORD WINAPI sweep_thread(void *) {
    Sleep(sweep_delay_milliseconds);
    if (!sweep_stopped.load()) {
        sweep_abandoned_directories(temp_folder, sweep_stopped);
    }
    return 0;
}

void start_sweep() {
    // The unpack directory lies directly in the temp folder.
    size_t cut = 0;
    for (size_t i = 0; unpack_directory[i] != L'\0'; i++) {
        temp_folder[i] = unpack_directory[i];
        if (unpack_directory[i] == L'\\') {
            cut = i + 1;
        }
    }
    temp_folder[cut] = L'\0';
    if (cut == 0) {
        return;
    }
    // Not waited for, and never stopped by force: the process's end ends it.
    HANDLE thread = CreateThread(nullptr, 0, sweep_thread, nullptr, 0, nullptr);
    if (thread != nullptr) {
        SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
        CloseHandle(thread);
    }
}

void stop_sweep() {
    sweep_stopped.store(true);
}

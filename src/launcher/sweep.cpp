#include "launcher.h"

#include <atomic>

#include "../cleanup/cleanup.h"

static wchar_t temp_folder[wide_path_capacity];
static std::atomic<bool> sweep_stopped{false};

static DWORD WINAPI sweep_thread(void *) {
    sweep_abandoned_directories(temp_folder, sweep_stopped);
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

// Console events delivered by hand, shared by the harness and the stress watcher.
#pragma once

#include <windows.h>

namespace onefile_test {

struct RemoteStart {
    HANDLE process;
    LPTHREAD_START_ROUTINE routine;
    int event;
};

inline DWORD WINAPI start_remote_routine(void *parameter) {
    const auto *start = static_cast<const RemoteStart *>(parameter);
    HANDLE thread = CreateRemoteThread(start->process, nullptr, 0, start->routine,
                                       reinterpret_cast<void *>(static_cast<INT_PTR>(start->event)),
                                       0, nullptr);
    if (thread == nullptr) {
        return 0;
    }
    CloseHandle(thread);
    return 1;
}

// kernel32's CtrlRoutine, at which the system starts a thread in each process of a console to
// deliver an event; nullptr where kernel32 has none.
inline LPTHREAD_START_ROUTINE ctrl_routine() {
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
}

// Starts a thread at the routine in the process, as the system does, which reaches a process
// whether or not it has a console and allows event types no key produces. True when the thread
// was started. Wine's remote thread creation waits for the
// target to take the request and never returns when the target ends meanwhile, as a launcher's
// child does when the launcher ends on the same event and its kill-on-close job goes with it; so
// the creation runs on a thread of its own. A target that ends meanwhile may have ended on this
// very event: the creation then still answers, and only one that never does counts as not
// reached.
// That thread and what it uses are left behind then: the caller's process end reclaims them.
inline bool deliver_console_event(HANDLE process, LPTHREAD_START_ROUTINE routine, int event) {
    auto *start = new RemoteStart{nullptr, routine, event};
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &start->process, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        delete start;
        return false;
    }
    HANDLE starter = CreateThread(nullptr, 0, start_remote_routine, start, 0, nullptr);
    if (starter == nullptr) {
        CloseHandle(start->process);
        delete start;
        return false;
    }
    // Long enough for a loaded machine; a target that is still alive and still has not taken the
    // request by then is not reached either.
    constexpr DWORD start_limit_ms = 10000;
    // How long the creation may still take to answer once its target has ended.
    constexpr DWORD answer_after_end_ms = 2000;
    HANDLE waits[] = {starter, process};
    DWORD first = WaitForMultipleObjects(2, waits, FALSE, start_limit_ms);
    if (first == WAIT_OBJECT_0 + 1) {
        first = WaitForSingleObject(starter, answer_after_end_ms);
    }
    if (first != WAIT_OBJECT_0) {
        CloseHandle(starter);
        return false;
    }
    DWORD started = 0;
    GetExitCodeThread(starter, &started);
    CloseHandle(starter);
    CloseHandle(start->process);
    delete start;
    return started == 1;
}

} // namespace onefile_test

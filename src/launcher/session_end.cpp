#include "launcher.h"

#include <atomic>

#include "../common/system_library.h"
#include "../startup_window/startup_window.h"

// How long the end of a run waits for the window thread to finish making its
// window: the time a system without a desktop process takes to start one.
constexpr DWORD session_window_limit_milliseconds = 10000;

// Unique within the process, which is all a window class needs.
static const wchar_t session_window_class[] = L"onefile_session_end";

// Room for the top-level windows of the run's processes, far more than an
// application shows.
constexpr size_t job_window_capacity = 256;

// What the session's end is passed on with: the job's processes and their
// top-level windows, and the message's lParam (why the session ends).
static struct {
    const ULONG_PTR *process_ids;
    DWORD process_count;
    HWND windows[job_window_capacity];
    size_t window_count;
    LPARAM reason;
} session_end;

static BOOL CALLBACK collect_job_window(HWND window, LPARAM) {
    DWORD process_id = 0;
    user32_functions()->GetWindowThreadProcessId(window, &process_id);
    for (DWORD i = 0; i < session_end.process_count; i++) {
        if (session_end.process_ids[i] == process_id && process_id != GetCurrentProcessId()) {
            session_end.windows[session_end.window_count++] = window;
            break;
        }
    }
    return session_end.window_count < job_window_capacity;
}

// The system ends a session one application after another, and this
// process's answer would end the application's run before the system
// reached the application's own windows: they get the session's end from
// here first, as the console's events reach the application too. Each
// message waits no longer than the deadline; a window the system reaches
// later gets it a second time if its program is still running. Runs from
// the session window, so user32 is there.
static void pass_session_end_on(ULONGLONG deadline) {
    const User32Functions &user32 = *user32_functions();
    session_end.process_ids = list_job_processes(&session_end.process_count);
    session_end.window_count = 0;
    user32.EnumWindows(collect_job_window, 0);
    static const UINT messages[] = {WM_QUERYENDSESSION, WM_ENDSESSION};
    for (const UINT message : messages) {
        for (size_t i = 0; i < session_end.window_count; i++) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                return;
            }
            DWORD_PTR answer = 0;
            user32.SendMessageTimeoutW(session_end.windows[i], message, message == WM_ENDSESSION,
                                       session_end.reason, SMTO_ABORTIFHUNG,
                                       static_cast<UINT>(deadline - now), &answer);
        }
    }
}

static LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        // Never holds the session up: the clean-up runs once it really ends.
        return TRUE;
    case WM_ENDSESSION:
        // The system may end the process as soon as this message is answered,
        // so the whole clean-up runs before it is.
        if (wparam) {
            session_end.reason = lparam;
            end_interrupted_run(true, pass_session_end_on);
        }
        return 0;
    default:
        return user32_functions()->DefWindowProcW(window, message, wparam, lparam);
    }
}

// Set once the window thread has its window or knows it gets none; null
// until the thread is started.
static std::atomic<HANDLE> session_window_made{nullptr};

static bool make_session_window(const User32Functions &user32) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = session_window_class;
    // A top-level window that is never shown: message-only windows get no
    // session messages. Without a desktop to put it on, creation fails and
    // the session's end is simply not watched.
    return user32.RegisterClassW(&window_class) != 0 &&
           user32.CreateWindowExW(0, session_window_class, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, window_class.hInstance, nullptr) != nullptr;
}

static DWORD WINAPI session_window_thread(void *) {
    // Loaded already: the run's console handler came after user32's first
    // load.
    const User32Functions *user32 = user32_functions();
    const bool made = user32 != nullptr && make_session_window(*user32);
    SetEvent(session_window_made.load());
    if (!made) {
        return 0;
    }
    MSG message;
    while (user32->GetMessageW(&message, nullptr, 0, 0) > 0) {
        user32->DispatchMessageW(&message);
    }
    return 0;
}

void watch_session_end() {
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (made == nullptr) {
        return;
    }
    session_window_made.store(made);
    HANDLE thread = CreateThread(nullptr, 0, session_window_thread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        SetEvent(made);
        return;
    }
    CloseHandle(thread);
}

void wait_for_windows_made() {
    if (HANDLE made = session_window_made.load()) {
        WaitForSingleObject(made, session_window_limit_milliseconds);
    }
    wait_for_startup_display();
}

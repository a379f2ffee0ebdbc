#include "launcher.h"

#include <atomic>

// How long the end of a run waits for the window thread to finish making its
// window: the time a system without a desktop process takes to start one.
constexpr DWORD session_window_limit_milliseconds = 10000;

// Unique within the process, which is all a window class needs.
static const wchar_t session_window_class[] = L"onefile_session_end";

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
            end_interrupted_run(true);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Set once the window thread has its window or knows it gets none; null
// until the thread is started.
static std::atomic<HANDLE> session_window_made{nullptr};

static bool make_session_window() {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = session_window_class;
    // A top-level window that is never shown: message-only windows get no
    // session messages. Without a desktop to put it on, creation fails and
    // the session's end is simply not watched.
    return RegisterClassW(&window_class) != 0 &&
           CreateWindowExW(0, session_window_class, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, window_class.hInstance, nullptr) != nullptr;
}

static DWORD WINAPI session_window_thread(void *) {
    const bool made = make_session_window();
    SetEvent(session_window_made.load());
    if (!made) {
        return 0;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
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

void wait_for_session_window() {
    if (HANDLE made = session_window_made.load()) {
        WaitForSingleObject(made, session_window_limit_milliseconds);
    }
}

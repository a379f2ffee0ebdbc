#include <gtest/gtest.h>

#include <windows.h>

#include "../support/windows/console_event.hpp"
#include "common/common.h"
#include "launcher/launcher.h"

// Far above what an end at once takes on a loaded machine, far below the time the run's handler
// gives a main thread that does not stop.
constexpr DWORD prompt_end_ms = 10000;
constexpr int watchdog_exit_code = 1;

static DWORD WINAPI end_when_late(void *) {
    Sleep(prompt_end_ms);
    ExitProcess(watchdog_exit_code);
}

static HANDLE handlers_entered;

// Added after the run's handler, so called before it: it lets the event's thread hold the
// handlers' lock until the main thread waits for that lock.
static BOOL WINAPI hold_handlers(DWORD) {
    SetEvent(handlers_entered);
    Sleep(200);
    return FALSE;
}

// The system runs a process's handlers on the event's thread under a lock that a removal of a
// handler waits for, and the run's handler waits for the main thread to stop: a removal at that
// moment, as a cached start makes once its unpack is done, must not hold up the run's end.
TEST(ConsoleEvents, RemovingTheRunsHandlerWhileAnEventRunsItEndsTheRunAtOnce) {
    const LPTHREAD_START_ROUTINE ctrl_routine = onefile_test::ctrl_routine();
    ASSERT_NE(ctrl_routine, nullptr);
    EXPECT_EXIT(
        {
            CloseHandle(CreateThread(nullptr, 0, end_when_late, nullptr, 0, nullptr));
            handlers_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            SetConsoleCtrlHandler(console_control_handler, TRUE);
            SetConsoleCtrlHandler(hold_handlers, TRUE);
            CloseHandle(CreateThread(nullptr, 0, ctrl_routine,
                                     reinterpret_cast<void *>(static_cast<INT_PTR>(CTRL_C_EVENT)),
                                     0, nullptr));
            WaitForSingleObject(handlers_entered, INFINITE);
            remove_console_handler(console_control_handler);
            ExitProcess(0);
        },
        testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

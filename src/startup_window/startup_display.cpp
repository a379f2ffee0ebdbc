#include "startup_window.h"

#include <atomic>
#include <wchar.h>

#include <onefile/payload_format.h>
#include <onefile/run_names.h>

#include "../common/common.h"
#include "../paths/paths.h"
#include "../payload/payload.h"
#include "startup_window_internal.h"

// A start that has unpacked within half a second feels immediate: it shows
// nothing, and loads nothing for the display.
constexpr DWORD startup_delay_milliseconds = 500;
// After the delay the display shows only when the unpack, at the rate it has
// gone so far, has at least this long left. A window up for less would only
// flash; and making one (the first window of a session talks to the display
// server and starts Wine's desktop, WIC decodes the image) takes its thread
// a tenth to a third of a second, work beside the unpack's last files and
// the application's start: a start with a second still to go pays for it
// out of a time several times as long, one that is nearly done would not.
constexpr ULONGLONG shown_remaining_milliseconds = 1000;
// How often a start whose unpack was close to its end is looked at again.
constexpr DWORD recheck_milliseconds = 100;
// How often the console line shows the progress anew.
constexpr DWORD line_refresh_milliseconds = 100;
// Of the product name in the console line: a line that wraps could not be
// erased with a carriage return.
constexpr int line_product_units = 40;
constexpr size_t line_capacity = 128;
// How long the end of a run waits for a window being made: the time a system
// without a desktop process takes to start one.
constexpr DWORD window_made_limit_milliseconds = 10000;
// A window handle in decimal: 20 digits at most.
constexpr size_t handle_text_capacity = 24;

static void (*interrupt_run)();
static HANDLE unpack_ended_event;
static ULONGLONG unpack_began;
// Set once the thread has made its window, or failed to, after it began to.
// Under Wine the first window of a session starts the desktop process, which
// keeps the standard error of the process that started it: if this process
// ends before the desktop is up, Wine never closes that desktop, and a pipe
// read to its end (a shell's $(... 2>&1)) is never closed.
static HANDLE window_made_event;
static std::atomic<bool> making_window{false};
// Under the lock: whether the unpack has ended, the line's length on the
// console, and the window that shows.
static SRWLOCK state_lock = SRWLOCK_INIT;
static bool unpack_ended;
static int line_length;
static HWND shown_window;

bool startup_unpack_ended() {
    AcquireSRWLockShared(&state_lock);
    const bool ended = unpack_ended;
    ReleaseSRWLockShared(&state_lock);
    return ended;
}

static bool is_console_executable() {
    const auto *base = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// Appends a number in decimal; the buffer has room for its 20 digits.
static void append_decimal(wchar_t *text, size_t capacity, uint64_t number) {
    wchar_t digits[handle_text_capacity];
    size_t at = handle_text_capacity - 1;
    digits[at] = L'\0';
    do {
        digits[--at] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0);
    append_wide_bounded(text, digits + at, capacity);
}

static double share_done(uint64_t done, uint64_t total) {
    return total == 0 || done >= total ? 1.0
                                       : static_cast<double>(done) / static_cast<double>(total);
}

double unpacked_share() {
    const onefile::BuildValues &values = ONEFILE_BUILD_VALUES;
    const double bytes = share_done(unpacked_bytes(), values.content_bytes);
    const double entries = share_done(unpacked_entries(), values.content_entries);
    return bytes < entries ? bytes : entries;
}

static unsigned percent_unpacked() {
    return static_cast<unsigned>(unpacked_share() * 100);
}

// The line in place of the last: it only grows, as the percentage does.
static void show_progress_line(HANDLE console) {
    for (;;) {
        wchar_t line[line_capacity] = L"\r";
        wcsncat(line, onefile::build_text(ONEFILE_BUILD_VALUES.product_name), line_product_units);
        append_wide_bounded(line, L": unpacking, ", line_capacity);
        append_decimal(line, line_capacity, percent_unpacked());
        append_wide_bounded(line, L" %", line_capacity);
        const int length = static_cast<int>(wcslen(line));
        AcquireSRWLockExclusive(&state_lock);
        const bool ended = unpack_ended;
        if (!ended && length > 0) {
            DWORD written;
            WriteConsoleW(console, line, static_cast<DWORD>(length), &written, nullptr);
            line_length = length - 1;
        }
        ReleaseSRWLockExclusive(&state_lock);
        if (ended ||
            WaitForSingleObject(unpack_ended_event, line_refresh_milliseconds) != WAIT_TIMEOUT) {
            return;
        }
    }
}

// Waits until the display is worth showing; false once the unpack has ended
// before it was.
static bool wait_for_long_unpack() {
    DWORD wait = startup_delay_milliseconds;
    for (;;) {
        if (WaitForSingleObject(unpack_ended_event, wait) != WAIT_TIMEOUT) {
            return false;
        }
        const double done = unpacked_share();
        // Nothing written yet after the delay is a slow start too.
        if (done == 0) {
            return true;
        }
        const double elapsed = static_cast<double>(GetTickCount64() - unpack_began);
        if (done < 1 &&
            elapsed * (1 - done) / done >= static_cast<double>(shown_remaining_milliseconds)) {
            return true;
        }
        wait = recheck_milliseconds;
    }
}

static DWORD WINAPI display_thread(void *) {
    if (!wait_for_long_unpack()) {
        return 0;
    }
    if (is_console_executable()) {
        // A pipe or a file gets no line: only a console can have it erased.
        HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        DWORD mode;
        if (GetConsoleMode(error, &mode)) {
            show_progress_line(error);
        }
        return 0;
    }
    making_window.store(true);
    HWND window = create_startup_window(interrupt_run);
    AcquireSRWLockExclusive(&state_lock);
    const bool shows = window != nullptr && !unpack_ended;
    if (shows) {
        shown_window = window;
    }
    ReleaseSRWLockExclusive(&state_lock);
    SetEvent(window_made_event);
    if (window == nullptr) {
        return 0;
    }
    if (shows) {
        run_startup_window();
    } else {
        destroy_startup_window();
    }
    return 0;
}

void begin_startup_display(void (*interrupt)()) {
    if (ONEFILE_BUILD_VALUES.startup_window == onefile::startup_window_off) {
        return;
    }
    interrupt_run = interrupt;
    unpack_ended_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    window_made_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (unpack_ended_event == nullptr || window_made_event == nullptr) {
        unpack_ended_event = nullptr;
        return;
    }
    unpack_began = GetTickCount64();
    HANDLE thread = CreateThread(nullptr, 0, display_thread, nullptr, 0, nullptr);
    if (thread != nullptr) {
        // The unpack's threads come first: the display only tells how they go.
        SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
        CloseHandle(thread);
    }
}

HWND shown_startup_window() {
    AcquireSRWLockShared(&state_lock);
    HWND window = shown_window;
    ReleaseSRWLockShared(&state_lock);
    return window;
}

void end_startup_unpack() {
    if (unpack_ended_event == nullptr) {
        return;
    }
    SetEvent(unpack_ended_event);
    // A window still being made never shows: the application starts at once,
    // and the end of the run waits for the making (wait_for_startup_display).
    AcquireSRWLockExclusive(&state_lock);
    unpack_ended = true;
    if (line_length > 0) {
        wchar_t blank[line_capacity];
        blank[0] = L'\r';
        wmemset(blank + 1, L' ', static_cast<size_t>(line_length));
        blank[line_length + 1] = L'\r';
        DWORD written;
        WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), blank, static_cast<DWORD>(line_length + 2),
                      &written, nullptr);
    }
    HWND window = shown_window;
    ReleaseSRWLockExclusive(&state_lock);
    if (window != nullptr) {
        wchar_t text[handle_text_capacity] = L"";
        append_decimal(text, handle_text_capacity, reinterpret_cast<uintptr_t>(window));
        set_env_value(ONEFILE_ENV_STARTUP_WINDOW, text);
    }
}

void wait_for_startup_display() {
    if (making_window.load()) {
        WaitForSingleObject(window_made_event, window_made_limit_milliseconds);
    }
}

void release_startup_window(HMODULE main_library) {
    wchar_t *value = get_env_value(ONEFILE_ENV_STARTUP_WINDOW);
    if (value == nullptr ||
        GetProcAddress(main_library, ONEFILE_KEEPS_STARTUP_WINDOW_EXPORT) != nullptr) {
        return;
    }
    unset_env_value(ONEFILE_ENV_STARTUP_WINDOW);
    post_startup_window_close(
        reinterpret_cast<HWND>(static_cast<uintptr_t>(wcstoull(value, nullptr, 10))));
}

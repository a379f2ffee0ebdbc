#include "common.h"

#include <wchar.h>

// Room for the longest path the launcher reports with the fixed text around
// it, or for the system's text of an error; what does not fit is cut.
constexpr size_t message_capacity = 8192;
// CR LF, as the C runtime's text mode writes a line end.
static const wchar_t line_end[] = L"\r\n";
constexpr size_t line_end_length = sizeof line_end / sizeof line_end[0] - 1;

// A message is composed whole and written with one call, so that it does not
// interleave with what the child writes to the same stream.
static wchar_t message_line[message_capacity];
static size_t message_length;
// UTF-8 needs at most three bytes for a UTF-16 unit.
static char message_bytes[3 * message_capacity];

static void (*error_exit_cleanup)();

void set_error_exit_cleanup(void (*cleanup)()) {
    error_exit_cleanup = cleanup;
}

[[noreturn]] static void end_after_error() {
    // After an interrupt the event's thread cleans up, and end_process stops
    // this thread.
    if (error_exit_cleanup != nullptr && !is_console_interrupted()) {
        error_exit_cleanup();
    }
    end_process(2);
}

void launcher_abort() {
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        // The system's fail-fast: no handler, no debugger, no dialog.
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), 3);
    __builtin_unreachable();
}

// The line end always has room behind the text.
static void append_units(const wchar_t *units, size_t count) {
    const size_t room = message_capacity - line_end_length - message_length;
    if (count > room) {
        count = room;
    }
    wmemcpy(message_line + message_length, units, count);
    message_length += count;
}

static void append_wide(const wchar_t *text) {
    append_units(text, wcslen(text));
}

// The fixed texts are ASCII.
static void append_ascii(const char *text) {
    for (; *text != '\0'; text++) {
        const wchar_t unit = static_cast<unsigned char>(*text);
        append_units(&unit, 1);
    }
}

// A console takes the UTF-16 text as it is; a file or a pipe gets UTF-8, in
// which ASCII keeps its bytes. Without the handle nothing is written.
static void write_message_line(DWORD standard_stream) {
    wmemcpy(message_line + message_length, line_end, line_end_length);
    message_length += line_end_length;
    const DWORD length = static_cast<DWORD>(message_length);
    message_length = 0;

    HANDLE stream = GetStdHandle(standard_stream);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode;
    if (GetConsoleMode(stream, &mode)) {
        DWORD written;
        WriteConsoleW(stream, message_line, length, &written, nullptr);
        return;
    }
    // An unpaired surrogate becomes U+FFFD.
    const int size = WideCharToMultiByte(CP_UTF8, 0, message_line, static_cast<int>(length),
                                         message_bytes, sizeof message_bytes, nullptr, nullptr);
    // A pipe without waiting may take part of it at a time.
    for (DWORD done = 0; done < static_cast<DWORD>(size);) {
        DWORD written = 0;
        if (!WriteFile(stream, message_bytes + done, size - done, &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

void exit_with_message(const char *text) {
    append_ascii(text);
    write_message_line(STD_OUTPUT_HANDLE);
    end_after_error();
}

void print_system_error(const char *text, DWORD error) {
    append_ascii(text);
    wchar_t number[16];
    swprintf(number, sizeof number / sizeof number[0], L"%ld", static_cast<long>(error));
    append_ascii(" ([Error ");
    append_wide(number);
    append_ascii("] ");
    wchar_t *system_text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  reinterpret_cast<wchar_t *>(&system_text), 0, nullptr);
    if (length == 0 || system_text == nullptr) {
        append_ascii("unknown error");
    } else {
        while (length > 0 &&
               (system_text[length - 1] == L'\r' || system_text[length - 1] == L'\n')) {
            length--;
        }
        append_units(system_text, length);
        LocalFree(system_text);
    }
    append_ascii(")");
    write_message_line(STD_ERROR_HANDLE);
}

void exit_with_system_error(const char *text, DWORD error) {
    print_system_error(text, error);
    end_after_error();
}

static void write_around(const char *before, const wchar_t *outside_text, const char *after) {
    append_ascii(before);
    append_wide(outside_text);
    append_ascii(after);
    write_message_line(STD_ERROR_HANDLE);
}

void exit_with_open_failure(const wchar_t *path) {
    write_around(message_open_failed_before, path, message_open_failed_after);
    end_after_error();
}

void abort_with_expand_failure(const wchar_t *path_template) {
    write_around(message_expand_failed_before, path_template, message_expand_failed_after);
    launcher_abort();
}

#include "common.h"

#include <stdio.h>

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

void exit_with_message(const char *text) {
    puts(text);
    end_after_error();
}

void print_system_error(const char *text, DWORD error) {
    char *system_text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 1033, reinterpret_cast<char *>(&system_text), 0, nullptr);
    if (length == 0 || system_text == nullptr) {
        fprintf(stderr, "%s ([Error %ld] %s)\n", text, static_cast<long>(error), "unknown error");
        return;
    }
    while (length > 0 && (system_text[length - 1] == '\r' || system_text[length - 1] == '\n')) {
        system_text[--length] = '\0';
    }
    fprintf(stderr, "%s ([Error %ld] %s)\n", text, static_cast<long>(error), system_text);
    LocalFree(system_text);
}

void exit_with_system_error(const char *text, DWORD error) {
    print_system_error(text, error);
    end_after_error();
}

void exit_with_open_failure(const wchar_t *path) {
    fprintf(stderr, "%s%ls%s\n", message_open_failed_before, path, message_open_failed_after);
    end_after_error();
}

void abort_with_expand_failure(const wchar_t *path_template) {
    fprintf(stderr, "%s%ls%s\n", message_expand_failed_before, path_template,
            message_expand_failed_after);
    fflush(stderr);
    launcher_abort();
}

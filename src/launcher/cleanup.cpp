#include "launcher.h"

#include <shellapi.h>

#include "../common/common.h"
#include "../payload/payload.h"

constexpr DWORD child_grace_milliseconds = 5000;
constexpr DWORD deletion_pause_milliseconds = 100;
constexpr int repeated_deletions = 20;

static void delete_unpack_directory() {
    SHFILEOPSTRUCTW operation = {};
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = unpack_directory;
    operation.pTo = L"";
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    operation.fAnyOperationsAborted = FALSE;
    operation.hNameMappings = nullptr;
    operation.lpszProgressTitle = L"";
    SHFileOperationW(&operation);
}

static bool unpack_directory_exists() {
    const DWORD attributes = GetFileAttributesW(unpack_directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void cleanup_unpack_directory() {
    end_child_within(child_grace_milliseconds);
    if (!is_unpacking_started()) {
        return;
    }
    delete_unpack_directory();
    for (int attempt = 0; attempt < repeated_deletions; attempt++) {
        if (!unpack_directory_exists()) {
            return;
        }
        Sleep(deletion_pause_milliseconds);
        delete_unpack_directory();
    }
}

void end_interrupted_run() {
    mark_console_interrupt();
    // The child first: the main thread may be waiting for it without a time
    // limit. Then the main thread stops before the next file it would write,
    // and the deletion meets a tree that no longer grows.
    end_child_within(child_grace_milliseconds);
    wait_for_main_thread_stop();
    cleanup_unpack_directory();
    release_child_job();
    // A tool that handles the interrupt and returns its own code is heard.
    // Otherwise what the system's default handling would end the process
    // with; not every implementation of it does, and an interrupted run must
    // never look like a success.
    DWORD exit_code = 0;
    if (!child_ended_by_itself(&exit_code)) {
        exit_code = STATUS_CONTROL_C_EXIT;
    }
    ExitProcess(exit_code);
}

BOOL WINAPI console_control_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_interrupted_run();
    default:
        return FALSE;
    }
}

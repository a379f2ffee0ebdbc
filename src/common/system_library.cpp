/*
 * Each getter runs its loader through a one-time initialisation: threads that ask at the same
 * moment wait for the one load, then read the static result without a lock.
 */
#include "system_library.h"

#include "phase_times.h"

HMODULE load_system_library(const wchar_t *name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static INIT_ONCE user32_once = INIT_ONCE_STATIC_INIT;
static User32Functions user32_table;
static bool user32_complete;

static BOOL CALLBACK load_user32(INIT_ONCE *, void *, void **) {
    // The module is never freed, so the pointers in the table stay valid until the process ends.
    HMODULE module = load_system_library(L"user32.dll");
    // The chain stops at the first function not found and leaves the later entries null; this flag
    // keeps such a partial table from callers.
    user32_complete =
        module != nullptr &&
        look_up_function(module, "RegisterClassW", user32_table.RegisterClassW) &&
        look_up_function(module, "CreateWindowExW", user32_table.CreateWindowExW) &&
        look_up_function(module, "DefWindowProcW", user32_table.DefWindowProcW) &&
        look_up_function(module, "GetMessageW", user32_table.GetMessageW) &&
        look_up_function(module, "DispatchMessageW", user32_table.DispatchMessageW) &&
        look_up_function(module, "EnumWindows", user32_table.EnumWindows) &&
        look_up_function(module, "GetWindowThreadProcessId",
                         user32_table.GetWindowThreadProcessId) &&
        look_up_function(module, "SendMessageTimeoutW", user32_table.SendMessageTimeoutW);
    // TRUE even after a failure: FALSE would leave the initialisation open and repeat the load at
    // the next call.
    return TRUE;
}

const User32Functions *user32_functions() {
    InitOnceExecuteOnce(&user32_once, load_user32, nullptr, nullptr);
    return user32_complete ? &user32_table : nullptr;
}

static INIT_ONCE folder_path_once = INIT_ONCE_STATIC_INIT;
static GetFolderPathFunction folder_path;

static BOOL CALLBACK load_folder_path(INIT_ONCE *, void *, void **) {
    if (HMODULE shell32 = load_system_library(L"shell32.dll")) {
        mark_phase(Phase::shell_loaded);
        look_up_function(shell32, "SHGetFolderPathW", folder_path);
    }
    return TRUE;
}

GetFolderPathFunction shell_folder_path_function() {
    InitOnceExecuteOnce(&folder_path_once, load_folder_path, nullptr, nullptr);
    // Still null from static initialisation when shell32 did not load.
    return folder_path;
}

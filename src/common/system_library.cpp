#include "system_library.h"

static INIT_ONCE user32_once = INIT_ONCE_STATIC_INIT;
static User32Functions user32_table;
static bool user32_complete;

static INIT_ONCE shell32_once = INIT_ONCE_STATIC_INIT;
static GetFolderPathFunction folder_path_function;

// Never from the application's folder or the current directory.
static HMODULE load_system_library(const wchar_t *name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function> static bool look_up(HMODULE module, const char *name, Function &out) {
    out = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return out != nullptr;
}

static BOOL CALLBACK load_user32(INIT_ONCE *, void *, void **) {
    HMODULE module = load_system_library(L"user32.dll");
    user32_complete = module != nullptr &&
                      look_up(module, "RegisterClassW", user32_table.RegisterClassW) &&
                      look_up(module, "CreateWindowExW", user32_table.CreateWindowExW) &&
                      look_up(module, "DefWindowProcW", user32_table.DefWindowProcW) &&
                      look_up(module, "GetMessageW", user32_table.GetMessageW) &&
                      look_up(module, "DispatchMessageW", user32_table.DispatchMessageW);
    return TRUE;
}

const User32Functions *user32_functions() {
    InitOnceExecuteOnce(&user32_once, load_user32, nullptr, nullptr);
    return user32_complete ? &user32_table : nullptr;
}

static BOOL CALLBACK load_shell32(INIT_ONCE *, void *, void **) {
    if (HMODULE module = load_system_library(L"shell32.dll")) {
        look_up(module, "SHGetFolderPathW", folder_path_function);
    }
    return TRUE;
}

GetFolderPathFunction shell_folder_path_function() {
    InitOnceExecuteOnce(&shell32_once, load_shell32, nullptr, nullptr);
    return folder_path_function;
}

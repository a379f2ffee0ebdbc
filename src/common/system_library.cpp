#include "system_library.h"

HMODULE load_system_library(const wchar_t *name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static INIT_ONCE user32_once = INIT_ONCE_STATIC_INIT;
static User32Functions user32_table;
static bool user32_complete;

static BOOL CALLBACK load_user32(INIT_ONCE *, void *, void **) {
    HMODULE module = load_system_library(L"user32.dll");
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
    return TRUE;
}

const User32Functions *user32_functions() {
    InitOnceExecuteOnce(&user32_once, load_user32, nullptr, nullptr);
    return user32_complete ? &user32_table : nullptr;
}

// One function of a library, looked up on first use.
struct LazyFunction {
    INIT_ONCE once;
    const wchar_t *library;
    const char *name;
    void *address;
};

static BOOL CALLBACK load_function(INIT_ONCE *, void *parameter, void **) {
    LazyFunction &function = *static_cast<LazyFunction *>(parameter);
    if (HMODULE module = load_system_library(function.library)) {
        function.address = reinterpret_cast<void *>(GetProcAddress(module, function.name));
    }
    return TRUE;
}

template <typename Function> static Function address_of(LazyFunction &function) {
    InitOnceExecuteOnce(&function.once, load_function, &function, nullptr);
    return reinterpret_cast<Function>(function.address);
}

static LazyFunction folder_path = {INIT_ONCE_STATIC_INIT, L"shell32.dll", "SHGetFolderPathW",
                                   nullptr};

GetFolderPathFunction shell_folder_path_function() {
    return address_of<GetFolderPathFunction>(folder_path);
}

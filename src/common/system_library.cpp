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

static INIT_ONCE advapi32_once = INIT_ONCE_STATIC_INIT;
static Advapi32Functions advapi32_table;
static bool advapi32_complete;

static bool look_up_advapi32(HMODULE module) {
    return module != nullptr &&
           look_up_function(module, "RegGetValueW", advapi32_table.RegGetValueW) &&
           look_up_function(module, "OpenProcessToken", advapi32_table.OpenProcessToken);
}

// Since Windows 8 (and under Wine) both live in kernelbase, which every
// process has loaded, and advapi32 forwards them there: loading advapi32
// costs a start up to several milliseconds under Wine.
static BOOL CALLBACK load_advapi32(INIT_ONCE *, void *, void **) {
    advapi32_complete = look_up_advapi32(GetModuleHandleW(L"kernelbase.dll")) ||
                        look_up_advapi32(load_system_library(L"advapi32.dll"));
    return TRUE;
}

const Advapi32Functions *advapi32_functions() {
    InitOnceExecuteOnce(&advapi32_once, load_advapi32, nullptr, nullptr);
    return advapi32_complete ? &advapi32_table : nullptr;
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

static LazyFunction profile_directory = {INIT_ONCE_STATIC_INIT, L"userenv.dll",
                                         "GetUserProfileDirectoryW", nullptr};
static LazyFunction folder_path = {INIT_ONCE_STATIC_INIT, L"shell32.dll", "SHGetFolderPathW",
                                   nullptr};

GetProfileDirectoryFunction profile_directory_function() {
    return address_of<GetProfileDirectoryFunction>(profile_directory);
}

GetFolderPathFunction shell_folder_path_function() {
    return address_of<GetFolderPathFunction>(folder_path);
}

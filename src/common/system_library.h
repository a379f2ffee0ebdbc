// The system libraries the launcher needs on some paths only, loaded from the
// system directory on first use. A static import would make every start load
// them and what they depend on, also the many that never call them. Each
// table is loaded once, on whichever thread asks first, and is null when the
// library or one of its functions cannot be had.
#pragma once

#include <windows.h>

// A system library by name, from the system directory only, never from the
// application's folder or the current directory; null when it cannot be
// loaded.
HMODULE load_system_library(const wchar_t *name);

// The module's function of that name into function; false when it has none.
template <typename Function>
bool look_up_function(HMODULE module, const char *name, Function &function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return function != nullptr;
}

struct User32Functions {
    decltype(&::RegisterClassW) RegisterClassW;
    decltype(&::CreateWindowExW) CreateWindowExW;
    decltype(&::DefWindowProcW) DefWindowProcW;
    decltype(&::GetMessageW) GetMessageW;
    decltype(&::DispatchMessageW) DispatchMessageW;
    decltype(&::EnumWindows) EnumWindows;
    decltype(&::GetWindowThreadProcessId) GetWindowThreadProcessId;
    decltype(&::SendMessageTimeoutW) SendMessageTimeoutW;
};
const User32Functions *user32_functions();

// Where the user's folders are read from without the shell, which costs a
// start more than all else it does (under Wine about 30 ms to load). Found
// in kernelbase where it has them.
struct Advapi32Functions {
    decltype(&::RegGetValueW) RegGetValueW;
    decltype(&::OpenProcessToken) OpenProcessToken;
};
const Advapi32Functions *advapi32_functions();

using GetProfileDirectoryFunction = BOOL(WINAPI *)(HANDLE, LPWSTR, LPDWORD);
// userenv's GetUserProfileDirectoryW.
GetProfileDirectoryFunction profile_directory_function();

using GetFolderPathFunction = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);
// shell32's SHGetFolderPathW.
GetFolderPathFunction shell_folder_path_function();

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

using GetFolderPathFunction = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);
// shell32's SHGetFolderPathW.
GetFolderPathFunction shell_folder_path_function();

// The system libraries the launcher needs on some paths only, loaded from the
// system directory on first use. A static import would make every start load
// them and what they depend on, also the many that never call them.
#pragma once

#include <windows.h>

// The user32 functions the launcher calls, all or none.
struct User32Functions {
    decltype(&::RegisterClassW) RegisterClassW;
    decltype(&::CreateWindowExW) CreateWindowExW;
    decltype(&::DefWindowProcW) DefWindowProcW;
    decltype(&::GetMessageW) GetMessageW;
    decltype(&::DispatchMessageW) DispatchMessageW;
};

// The table, loaded once on whichever thread asks first; null when user32
// or one of its functions cannot be had.
const User32Functions *user32_functions();

using GetFolderPathFunction = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);

// shell32's SHGetFolderPathW, loaded once; null when it cannot be had.
GetFolderPathFunction shell_folder_path_function();

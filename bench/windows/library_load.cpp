// What loading a system library costs a start under Wine: the libraries given, loaded in turn
// from the system directory, each timed, so that each one's share after those before it shows.
// The shell's library pulls in user32 and gdi32; a cached start loads it to locate its entry.
//   bench_library_load KEY LIBRARY [LIBRARY ...]
// Reports "KEY.LIBRARY seconds" for each library, and "KEY.folder seconds" for the
// SHGetFolderPathW call a cached start makes once the shell is loaded.

#include "report.h"

#include <windows.h>

#include <shlobj.h>

#include <string>

namespace {

using GetFolderPathFunction = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);

std::string narrow(const wchar_t *text) {
    std::string out;
    for (; *text != L'\0'; ++text)
        out += static_cast<char>(*text);
    return out;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 3)
        return 2;
    const std::string key = narrow(argv[1]);
    HMODULE shell32 = nullptr;
    for (int i = 2; i < argc; ++i) {
        const double begin = counter_seconds();
        HMODULE library = LoadLibraryExW(argv[i], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const double end = counter_seconds();
        if (!library)
            return 2;
        if (GetProcAddress(library, "SHGetFolderPathW"))
            shell32 = library;
        report_seconds((key + "." + narrow(argv[i])).c_str(), end - begin);
    }
    if (shell32) {
        const auto get_folder_path = reinterpret_cast<GetFolderPathFunction>(
            reinterpret_cast<void *>(GetProcAddress(shell32, "SHGetFolderPathW")));
        wchar_t path[MAX_PATH];
        const double begin = counter_seconds();
        if (get_folder_path(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) !=
            S_OK)
            return 2;
        report_seconds((key + ".folder").c_str(), counter_seconds() - begin);
    }
    return 0;
}

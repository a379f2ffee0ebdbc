// The installed program: the application started from an ordinary folder, with no unpacking
// and no launcher. It loads the main library that lies beside it, calls run_code as the launcher
// does and ends with what it returns. The floor of a cached start, and the starter that the
// peers' packages run once they have unpacked.

#include <windows.h>

#include <cwchar>

namespace {

// The fixture's main library.
constexpr wchar_t main_library_name[] = L"tarvolinde.dll";

using RunCodeFunction = int (*)(int, wchar_t **, const wchar_t *);

} // namespace

int wmain(int argc, wchar_t **argv) {
    static wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t *separator = n == 0 || n >= MAX_PATH ? nullptr : std::wcsrchr(path, L'\\');
    if (!separator ||
        static_cast<size_t>(separator + 1 - path) + std::wcslen(main_library_name) >= MAX_PATH)
        return 2;
    std::wcscpy(separator + 1, main_library_name);
    // Its own libraries are looked for where the launcher looks for them: beside it and in the
    // system directory.
    HMODULE library = LoadLibraryExW(
        path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library)
        return 2;
    const auto run = reinterpret_cast<RunCodeFunction>(
        reinterpret_cast<void *>(GetProcAddress(library, "run_code")));
    if (!run)
        return 2;
    return run(argc, argv, path);
}

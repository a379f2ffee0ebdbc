/*
 * Loads shell32.dll on first use and keeps its two functions in a static table for later calls; a
 * missing library or function aborts.
 */
#include "common.h"

static ShellFunctions functions;

template <typename Function> static void look_up(HMODULE shell, const char *name, Function &out) {
    out = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(shell, name)));
    if (out == nullptr) {
        launcher_abort();
    }
}

const ShellFunctions &shell_functions() {
    // file_operation is filled last, so once it is set the whole table is.
    if (functions.file_operation == nullptr) {
        HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (shell == nullptr) {
            launcher_abort();
        }
        look_up(shell, "SHGetFolderPathW", functions.get_folder_path);
        look_up(shell, "SHFileOperationW", functions.file_operation);
    }
    return functions;
}

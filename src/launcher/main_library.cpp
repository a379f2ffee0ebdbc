/*
 * Brings the application's main library into this process and calls its run_code on the calling
 * thread, marking the phases of loading, running and return.
 */
#include "launcher.h"

#include "../common/common.h"
#include "../startup_window/startup_window.h"
#include "../common/phase_times.h"

using RunCodeFunction = int (*)(int, wchar_t **, const wchar_t *);

int start_main_library(const wchar_t *directory, const wchar_t *main_library_path,
                       int argument_count, wchar_t **arguments, void (*before_run_code)()) {
    // The main library's own dependencies are searched in its directory, the
    // application's directory and the system directory only.
    mark_phase(Phase::library_loading);
    // Not removed again, so later loads that search the user directories look here too.
    AddDllDirectory(directory);
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs main_library_path to be a full path.
    HMODULE module =
        LoadLibraryExW(main_library_path, nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        exit_with_system_error(message_load_failed, GetLastError());
    }
    // Nothing checks the signature: the export must match RunCodeFunction exactly.
    auto run_code = reinterpret_cast<RunCodeFunction>(
        reinterpret_cast<void *>(GetProcAddress(module, "run_code")));
    if (run_code == nullptr) {
        exit_with_message(message_no_entry_point);
    }
    release_startup_window(module);
    // Placed after both checks, so a library that cannot run never triggers the callback.
    if (before_run_code != nullptr) {
        before_run_code();
    }
    mark_phase(Phase::run_code);
    const int result = run_code(argument_count, arguments, main_library_path);
    mark_phase(Phase::run_code_returned);
    return result;
}

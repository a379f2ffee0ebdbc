#include "launcher.h"

#include <errno.h>
#include <psapi.h>
#include <stdlib.h>
#include <wchar.h>

#include "../common/common.h"

// Room for the named process's image path, terminator included.
constexpr size_t image_path_capacity = 2048;

static wchar_t image_path[image_path_capacity];

// Whether the process with this ID runs from the same executable file, both
// paths written the same way.
static bool runs_this_executable(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) {
        return false;
    }
    bool same = false;
    if (K32GetModuleFileNameExW(process, nullptr, image_path, image_path_capacity) != 0) {
        resolve_final_path(image_path, image_path_capacity);
        shorten_directory_part(image_path, image_path_capacity);
        same = wcscmp(image_path, get_binary_path(true)) == 0;
    }
    CloseHandle(process);
    return same;
}

Role select_role() {
    const wchar_t *value = get_env_value("QUELVO_ONEFILE_PARENT");
    // Only plain digits, as the parent writes them: {PID} accepts nothing
    // else, so a value with blanks or a sign in front must not make a child.
    if (value == nullptr || value[0] < L'0' || value[0] > L'9') {
        return Role::parent;
    }
    errno = 0;
    wchar_t *end;
    const long parent_id = wcstol(value, &end, 10);
    if (errno == ERANGE || *end != L'\0') {
        return Role::parent;
    }
    return runs_this_executable(static_cast<DWORD>(parent_id)) ? Role::child : Role::parent;
}

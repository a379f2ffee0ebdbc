#include "launcher.h"

#include <errno.h>
#include <psapi.h>
#include <stdlib.h>
#include <wchar.h>

#include "../common/common.h"
#include <onefile/run_names.h>
#include "../common/process_liveness.h"

// The system's longest path, 32767 units, and its terminator: the manifest
// is long-path aware, so the named process may run from any such path.
constexpr size_t image_path_capacity = 32768;

static wchar_t image_path[image_path_capacity];

// "Local\", the unpack directory's name, "_" and the build identity.
constexpr size_t run_sign_capacity = wide_path_capacity + 8 + onefile::build_identity_digits;
static wchar_t run_sign[run_sign_capacity];

NamedProcess look_at_named_process(DWORD process_id) {
    if (!process_may_be_running(process_id)) {
        return NamedProcess::absent;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) {
        return NamedProcess::unverified;
    }
    NamedProcess named = NamedProcess::unverified;
    if (K32GetModuleFileNameExW(process, nullptr, image_path, image_path_capacity) != 0) {
        resolve_final_path(image_path, image_path_capacity);
        shorten_directory_part(image_path, image_path_capacity);
        named = wcscmp(image_path, get_binary_path(true)) == 0 ? NamedProcess::this_executable
                                                               : NamedProcess::other_executable;
    }
    CloseHandle(process);
    return named;
}

Role select_role() {
    const wchar_t *value = get_env_value(ONEFILE_ENV_PARENT);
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
    switch (look_at_named_process(static_cast<DWORD>(parent_id))) {
    case NamedProcess::this_executable:
    case NamedProcess::unverified:
        return Role::child;
    case NamedProcess::other_executable:
    case NamedProcess::absent:
        break;
    }
    return Role::parent;
}

const wchar_t *run_sign_name() {
    copy_wide_bounded(run_sign, L"Local\\", run_sign_capacity);
    append_wide_bounded(run_sign, unpack_directory.name, run_sign_capacity);
    size_t length = wcslen(run_sign);
    if (onefile::build_identity_digits + 2 > run_sign_capacity - length) {
        launcher_abort();
    }
    run_sign[length++] = L'_';
    for (size_t i = 0; i < onefile::build_identity_digits; i++) {
        run_sign[length++] = static_cast<wchar_t>(
            static_cast<unsigned char>(ONEFILE_BUILD_VALUES.build_identity[i]));
    }
    run_sign[length] = L'\0';
    return run_sign;
}

bool has_parent_of_this_build() {
    // The access the child needs later to tell the sweep that it runs.
    HANDLE sign = OpenEventW(EVENT_MODIFY_STATE, FALSE, run_sign_name());
    if (sign == nullptr) {
        return false;
    }
    CloseHandle(sign);
    return true;
}

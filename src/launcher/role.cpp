#include "launcher.h"

#include <errno.h>
#include <psapi.h>
#include <stdlib.h>
#include <wchar.h>
#include <winternl.h>

#include "../common/common.h"

// The system's longest path, 32767 units, and its terminator: the manifest
// is long-path aware, so the named process may run from any such path.
constexpr size_t image_path_capacity = 32768;

static wchar_t image_path[image_path_capacity];

using NtQueryInformationProcessFunction = NTSTATUS(NTAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG,
                                                            PULONG);

// The process that created this one, as the system recorded it at creation;
// 0 when the system does not say.
static DWORD creator_process_id() {
    auto query = reinterpret_cast<NtQueryInformationProcessFunction>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION information = {};
    if (query == nullptr || query(GetCurrentProcess(), ProcessBasicInformation, &information,
                                  sizeof information, nullptr) < 0) {
        return 0;
    }
    return static_cast<DWORD>(information.InheritedFromUniqueProcessId);
}

NamedProcess look_at_named_process(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) {
        // No such process gives an invalid parameter; a refusal means one
        // that exists.
        return GetLastError() == ERROR_ACCESS_DENIED ? NamedProcess::live_unverified
                                                     : NamedProcess::absent;
    }
    NamedProcess named = NamedProcess::absent;
    if (K32GetModuleFileNameExW(process, nullptr, image_path, image_path_capacity) != 0) {
        resolve_final_path(image_path, image_path_capacity);
        shorten_directory_part(image_path, image_path_capacity);
        named = wcscmp(image_path, get_binary_path(true)) == 0 ? NamedProcess::this_executable
                                                               : NamedProcess::other_executable;
    } else {
        DWORD exit_code;
        if (GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE) {
            named = NamedProcess::live_unverified;
        }
    }
    CloseHandle(process);
    return named;
}

Role role_for_named_process(DWORD parent_id, NamedProcess named) {
    switch (named) {
    case NamedProcess::this_executable:
        return Role::child;
    case NamedProcess::live_unverified:
        // Only a parent writes its own ID into the variable before it starts
        // a process, so a creator that named itself is the parent of this
        // run. Taking the parent role here would unpack again and start a
        // child that meets the same refusal, level after level.
        return creator_process_id() == parent_id ? Role::child : Role::parent;
    case NamedProcess::other_executable:
    case NamedProcess::absent:
        break;
    }
    return Role::parent;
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
    const DWORD id = static_cast<DWORD>(parent_id);
    return role_for_named_process(id, look_at_named_process(id));
}

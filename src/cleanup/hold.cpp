#include "cleanup.h"
#include "cleanup_internal.h"

HANDLE hold_directory(const wchar_t *path) {
    wchar_t long_path[long_path_capacity];
    if (!make_long_path(long_path, path)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    // Listing access, because handles with attribute access alone take no
    // part in the sharing checks.
    HANDLE handle = CreateFileW(long_path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_directory_held(const wchar_t *path) {
    wchar_t long_path[long_path_capacity];
    if (!make_long_path(long_path, path)) {
        return false;
    }
    // Sharing everything, this open fails only on a handle that refuses
    // delete sharing, as a hold does.
    HANDLE handle = CreateFileW(
        long_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(handle);
    return false;
}

/*
 * Tells whether a handle or path stands for the entry that its own last component names, by
 * comparing the system's native names instead of the strings passed in. is_directory_itself turns
 * away reparse points by attribute, then opens the path and passes the handle to
 * is_handle_of_path, which asks final_path_of about the folder and the handle and compares the
 * answers. Both answers lie in static buffers, so final_path_lock is held from filling them until
 * they are compared. final_path_of takes no lock itself and writes only to its caller's buffer.
 */
#include <atomic>
#include <wchar.h>

#include "cleanup.h"
#include "cleanup_internal.h"

// One question at a time uses these.
static SRWLOCK final_path_lock = SRWLOCK_INIT;
static wchar_t parent_path[long_path_capacity];
static FinalPath parent_final_path;
static FinalPath own_final_path;

// The system's own query for an object's name, which Wine answers for paths
// of any length (its GetFinalPathNameByHandleW stops at MAX_PATH).
using QueryObjectFunction = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
constexpr int object_name_information = 1;

// Threads that race here look up the same address and store it twice, which does no harm. A failed
// lookup stores null, so the next call tries again.
static QueryObjectFunction query_object() {
    static std::atomic<QueryObjectFunction> function{nullptr};
    QueryObjectFunction found = function.load();
    if (found == nullptr) {
        found = reinterpret_cast<QueryObjectFunction>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
        function.store(found);
    }
    return found;
}

bool final_path_of(HANDLE handle, FinalPath &final_path) {
    const QueryObjectFunction query = query_object();
    if (query == nullptr) {
        return false;
    }
    ULONG returned = 0;
    if (query(handle, object_name_information, &final_path.answer, sizeof final_path.answer,
              &returned) != 0) {
        return false;
    }
    // The length is in bytes without a terminator: at most 65535 bytes make 32767 units, leaving
    // one for the terminator. An object without a name gives 0 and fails.
    const size_t length = final_path.answer.name.length_bytes / sizeof(wchar_t);
    if (length == 0 || length >= long_path_capacity) {
        return false;
    }
    wmemcpy(final_path.path, final_path.answer.name.units, length);
    final_path.path[length] = L'\0';
    return true;
}

static bool is_parent_final_path_and_name(const wchar_t *name) {
    const wchar_t *parent = parent_final_path.path;
    const size_t length = wcslen(parent);
    if (wcsncmp(own_final_path.path, parent, length) != 0) {
        return false;
    }
    const wchar_t *rest = own_final_path.path + length;
    // A drive's root ends in a separator of its own.
    if (length == 0 || parent[length - 1] != L'\\') {
        if (*rest != L'\\') {
            return false;
        }
        rest++;
    }
    return wcscmp(rest, name) == 0;
}

bool is_handle_of_path(HANDLE handle, const wchar_t *path) {
    AcquireSRWLockExclusive(&final_path_lock);
    bool itself = false;
    const wchar_t *last = wcsrchr(path, L'\\');
    if (last != nullptr && last[1] != L'\0' && make_long_path(parent_path, path)) {
        // Cut behind the last separator, which a drive's root keeps: "C:" alone
        // would name the volume.
        wchar_t *cut = wcsrchr(parent_path, L'\\');
        if (cut > parent_path && cut[-1] == L':') {
            cut++;
        }
        *cut = L'\0';
        // Without FILE_FLAG_OPEN_REPARSE_POINT a folder that is a link resolves to its target, so
        // links above the last component do not make the answers differ.
        HANDLE parent = CreateFileW(parent_path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (parent != INVALID_HANDLE_VALUE) {
            itself = final_path_of(parent, parent_final_path) &&
                     final_path_of(handle, own_final_path) &&
                     is_parent_final_path_and_name(last + 1);
            CloseHandle(parent);
        }
    }
    ReleaseSRWLockExclusive(&final_path_lock);
    return itself;
}

bool is_directory_itself(const wchar_t *path) {
    // Takes 64 KB of the calling thread's stack.
    wchar_t long_path[long_path_capacity];
    if (!make_long_path(long_path, path)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(long_path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    HANDLE handle = CreateFileW(
        long_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool itself = is_handle_of_path(handle, long_path);
    CloseHandle(handle);
    return itself;
}

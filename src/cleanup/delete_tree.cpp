#include <atomic>
#include <wchar.h>

#include "cleanup.h"
#include "cleanup_internal.h"

constexpr int deletion_attempts = 21;
constexpr DWORD deletion_pause_milliseconds = 100;

// Every level below the root adds at least two units ("\x") to the path, so
// this many open searches reach the deepest tree a long path can name.
constexpr size_t search_depth_capacity = long_path_capacity / 2;

// The walk keeps its place in these instead of on the stack, so that no depth
// of tree can exhaust it. One deletion at a time uses them.
static SRWLOCK deletion_lock = SRWLOCK_INIT;
static wchar_t tree_path[long_path_capacity];
static size_t tree_path_length;
static size_t root_length;
static HANDLE searches[search_depth_capacity];
static size_t searched_lengths[search_depth_capacity];
static WIN32_FIND_DATAW found;

static void cut_tree_path(size_t length) {
    tree_path_length = length;
    tree_path[length] = L'\0';
}

// A name the system gave for an entry: never one that climbs out of its
// directory or reaches into another.
static bool is_plain_name(const wchar_t *name) {
    if (name[0] == L'\0' || (name[0] == L'.' && name[1] == L'\0') ||
        (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0')) {
        return false;
    }
    return wcspbrk(name, L"\\/") == nullptr;
}

static bool append_name(const wchar_t *name) {
    const size_t count = wcslen(name);
    if (count + 1 >= long_path_capacity - tree_path_length) {
        return false;
    }
    tree_path[tree_path_length] = L'\\';
    wmemcpy(tree_path + tree_path_length + 1, name, count + 1);
    tree_path_length += count + 1;
    return true;
}

// Wine 8 opens what a host symbolic link points to, whatever the flags say;
// only a handle on the link itself shows the reparse attribute.
static bool is_link_itself(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the entry at tree_path itself, never what a link points to: for an
// entry listed as a link, a handle on anything but the link is refused.
static HANDLE open_entry(DWORD access, DWORD attributes) {
    HANDLE handle =
        CreateFileW(tree_path, access | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        !is_link_itself(handle)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// True when the entry was read-only and no longer is.
static bool clear_read_only(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    HANDLE handle = open_entry(FILE_WRITE_ATTRIBUTES, attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Zero times are left as they are.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    const bool cleared = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(handle);
    return cleared;
}

static bool delete_link_by_handle(DWORD attributes) {
    HANDLE handle = open_entry(DELETE, attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool deleted =
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(handle);
    return deleted;
}

// A symbolic link or junction, to a file or a directory: the link goes, what
// it points to is never deleted. Where the system cannot open the link
// itself, the link stays, and with it the directory that holds it.
static void delete_link(DWORD attributes) {
    if (!delete_link_by_handle(attributes) && clear_read_only(attributes)) {
        delete_link_by_handle(attributes);
    }
}

static void delete_file(DWORD attributes) {
    if (!DeleteFileW(tree_path) && clear_read_only(attributes)) {
        DeleteFileW(tree_path);
    }
}

static void remove_directory() {
    if (!RemoveDirectoryW(tree_path)) {
        const DWORD attributes = GetFileAttributesW(tree_path);
        if (attributes != INVALID_FILE_ATTRIBUTES && clear_read_only(attributes)) {
            RemoveDirectoryW(tree_path);
        }
    }
}

// Starts listing the directory at tree_path as search number depth; found
// holds its first entry.
static bool open_search(size_t depth) {
    const size_t length = tree_path_length;
    if (depth == search_depth_capacity || 2 >= long_path_capacity - length) {
        return false;
    }
    tree_path[length] = L'\\';
    tree_path[length + 1] = L'*';
    tree_path[length + 2] = L'\0';
    HANDLE search = FindFirstFileExW(tree_path, FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    cut_tree_path(length);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    searches[depth] = search;
    searched_lengths[depth] = length;
    return true;
}

// True once the caller that passed stop wants the deletion to let go.
static bool is_stopped(const std::atomic<bool> *stop) {
    return stop != nullptr && stop->load();
}

// Ends the searches still open, deepest first.
static void close_searches(size_t depth) {
    while (depth > 0) {
        FindClose(searches[--depth]);
    }
}

// One pass over the tree at the root, each entry visited once, depth first:
// files and links as they are listed, each directory once its listing ends.
// What cannot be deleted stays for the next attempt. Once stop is true it
// deletes nothing more and returns.
static void delete_tree_once(const std::atomic<bool> *stop) {
    cut_tree_path(root_length);
    const DWORD root_attributes = GetFileAttributesW(tree_path);
    if (root_attributes == INVALID_FILE_ATTRIBUTES ||
        (root_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return;
    }
    if (root_attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        delete_link(root_attributes);
        return;
    }
    if (!open_search(0)) {
        remove_directory();
        return;
    }
    size_t depth = 1;
    for (;;) {
        if (is_stopped(stop)) {
            close_searches(depth);
            return;
        }
        const size_t directory_length = tree_path_length;
        if (is_plain_name(found.cFileName) && append_name(found.cFileName)) {
            const DWORD attributes = found.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                delete_link(attributes);
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                delete_file(attributes);
            } else if (open_search(depth)) {
                depth++;
                continue;
            } else {
                remove_directory();
            }
            cut_tree_path(directory_length);
        }
        while (!FindNextFileW(searches[depth - 1], &found)) {
            if (is_stopped(stop)) {
                close_searches(depth);
                return;
            }
            FindClose(searches[depth - 1]);
            remove_directory();
            depth--;
            if (depth == 0) {
                return;
            }
            cut_tree_path(searched_lengths[depth - 1]);
        }
    }
}

static bool root_exists() {
    cut_tree_path(root_length);
    const DWORD attributes = GetFileAttributesW(tree_path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

static bool delete_tree(const wchar_t *path, const std::atomic<bool> *stop) {
    if (!is_unpack_directory_path(path)) {
        return false;
    }
    AcquireSRWLockExclusive(&deletion_lock);
    bool gone = false;
    if (make_long_path(tree_path, path)) {
        root_length = wcslen(tree_path);
        for (int attempt = 1; !is_stopped(stop); attempt++) {
            // Any process that lists the directory holds it for a moment:
            // a held directory costs an attempt in which nothing is deleted.
            if (!is_directory_held(path)) {
                delete_tree_once(stop);
                gone = !root_exists();
            }
            if (gone || attempt == deletion_attempts) {
                break;
            }
            Sleep(deletion_pause_milliseconds);
        }
    }
    ReleaseSRWLockExclusive(&deletion_lock);
    return gone;
}

bool delete_unpack_directory(const wchar_t *path) {
    return delete_tree(path, nullptr);
}

bool delete_unpack_directory_unless_stopped(const wchar_t *path, const std::atomic<bool> &stop) {
    return delete_tree(path, &stop);
}

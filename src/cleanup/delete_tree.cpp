#include <atomic>
#include <wchar.h>

#include <onefile/cache_format.h>

#include "cleanup.h"
#include "cleanup_internal.h"

constexpr int deletion_attempts = 21;
constexpr DWORD deletion_pause_milliseconds = 100;

// Files are deleted on this many threads beside the one that lists the tree.
// Under Wine each open, name query, disposition and close is a request to a
// server that answers one at a time: a single thread waits a round trip for
// every answer, and converts each name query's answer itself. With four the
// server has the next request waiting and the conversions run side by side;
// eight gained nothing more on the benchmark tree and lost on a tree of
// small files (docs/internals.md has the figures).
constexpr size_t deletion_threads = 4;
// Files listed and not yet taken by a thread: enough that no thread waits
// while the listing opens the next folder.
constexpr size_t queued_file_capacity = 2 * deletion_threads;

// Every level below the root adds at least two units ("\x") to the path, so
// this many open searches reach the deepest tree a long path can name.
constexpr size_t search_depth_capacity = long_path_capacity / 2;

// The walk keeps its place in these instead of on the stack, so that no depth
// of tree can exhaust it. One deletion at a time uses them.
static SRWLOCK deletion_lock = SRWLOCK_INIT;
static wchar_t tree_path[long_path_capacity];
static size_t tree_path_length;
static size_t root_length;
// The directory as its caller named it, and the name it is set aside under
// before anything below it is deleted; both in the long-path form.
static wchar_t named_root[long_path_capacity];
static wchar_t aside_root[long_path_capacity];
// The final path of the tree being deleted, as the system names it: every
// file deleted must lie below it. Set before any file is handed over.
static FinalPath root_final_path;
static size_t root_final_length;
// The stop of the deletion under way, or null.
static const std::atomic<bool> *deletion_stop;
// Room for a rename to aside_root in its native form.
static union {
    FILE_RENAME_INFO info;
    unsigned char room[sizeof(FILE_RENAME_INFO) + long_path_capacity * sizeof(wchar_t)];
} rename_request;
static HANDLE searches[search_depth_capacity];
static size_t searched_lengths[search_depth_capacity];
static WIN32_FIND_DATAW found;
// Directories whose listing has ended, each with its terminator, deepest
// first: removed once every file handed over from them is done with.
static wchar_t listed_directories[long_path_capacity];
static size_t listed_directories_length;

// A file as listed: its path in the long-path form and its attributes.
struct ListedFile {
    DWORD attributes;
    wchar_t path[long_path_capacity];
};

// What a deleting thread works on.
struct FileDeleter {
    ListedFile file;
    FinalPath final_path;
};

// Files handed over and not yet taken, oldest first, and the threads that
// take them. The lock guards the queue, the counts and the end; only the
// listing thread starts and ends threads.
static SRWLOCK queue_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE file_queued = CONDITION_VARIABLE_INIT;
static CONDITION_VARIABLE file_taken = CONDITION_VARIABLE_INIT;
static CONDITION_VARIABLE files_done = CONDITION_VARIABLE_INIT;
static ListedFile queued_files[queued_file_capacity];
static size_t first_queued;
static size_t queued_count;
// Files taken and not yet done with.
static size_t files_in_hand;
// Threads waiting for a file.
static size_t idle_threads;
static bool threads_end;
static FileDeleter deleters[deletion_threads];
static HANDLE deleter_threads[deletion_threads];
static size_t started_threads;
static_assert(deletion_threads <= MAXIMUM_WAIT_OBJECTS, "the threads are waited for at once");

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

// Opens the entry at path itself, never what a link points to: for an entry
// listed as a link, a handle on anything but the link is refused.
static HANDLE open_entry(const wchar_t *path, DWORD access, DWORD attributes) {
    HANDLE handle = CreateFileW(
        path, access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        !is_link_itself(handle)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Zero times are left as they are.
static bool set_normal_attributes(HANDLE handle) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

static bool delete_by_handle(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

// True when the entry was read-only and no longer is.
static bool clear_read_only(const wchar_t *path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    HANDLE handle = open_entry(path, FILE_WRITE_ATTRIBUTES, attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool cleared = set_normal_attributes(handle);
    CloseHandle(handle);
    return cleared;
}

static bool delete_link_by_handle(DWORD attributes) {
    HANDLE handle = open_entry(tree_path, DELETE, attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool deleted = delete_by_handle(handle);
    CloseHandle(handle);
    return deleted;
}

// A symbolic link or junction, to a file or a directory: the link goes, what
// it points to is never deleted. Where the system cannot open the link
// itself, the link stays, and with it the directory that holds it.
static void delete_link(DWORD attributes) {
    if (!delete_link_by_handle(attributes) && clear_read_only(tree_path, attributes)) {
        delete_link_by_handle(attributes);
    }
}

// Wine shows a host symbolic link to a file as a plain file and opens, and
// deletes, what it points to: only the final path tells. What lies outside
// the tree is not the tree's to delete.
static bool lies_below_root(HANDLE handle, FinalPath &final_path) {
    return final_path_of(handle, final_path) &&
           wcsncmp(final_path.path, root_final_path.path, root_final_length) == 0 &&
           final_path.path[root_final_length] == L'\\';
}

// A read-only file with other hard links shares its attributes with them, in
// folders that are not the tree's: it stays as it is, and with it its folder.
static bool clear_read_only_of_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle, &information) && information.nNumberOfLinks == 1 &&
           set_normal_attributes(handle);
}

// Deleted through the handle its final path was checked on, so that what is
// deleted is what was checked.
static void delete_file(const ListedFile &file, FinalPath &final_path) {
    const bool read_only = (file.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    HANDLE handle =
        open_entry(file.path, DELETE | (read_only ? FILE_WRITE_ATTRIBUTES : 0), file.attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (lies_below_root(handle, final_path) && !delete_by_handle(handle) && read_only &&
        clear_read_only_of_file(handle)) {
        delete_by_handle(handle);
    }
    CloseHandle(handle);
}

static void remove_directory(const wchar_t *path) {
    if (!RemoveDirectoryW(path)) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && clear_read_only(path, attributes)) {
            RemoveDirectoryW(path);
        }
    }
}

// True once the caller that passed stop wants the deletion to let go.
static bool is_stopped() {
    return deletion_stop != nullptr && deletion_stop->load();
}

// A deleting thread: takes the files handed over one at a time, oldest
// first, until told to end.
static DWORD WINAPI delete_handed_files(void *context) {
    FileDeleter &deleter = *static_cast<FileDeleter *>(context);
    AcquireSRWLockExclusive(&queue_lock);
    for (;;) {
        while (queued_count == 0 && !threads_end) {
            idle_threads++;
            SleepConditionVariableSRW(&file_queued, &queue_lock, INFINITE, 0);
            idle_threads--;
        }
        if (queued_count == 0) {
            break;
        }
        const ListedFile &next = queued_files[first_queued];
        deleter.file.attributes = next.attributes;
        wcscpy(deleter.file.path, next.path);
        first_queued = (first_queued + 1) % queued_file_capacity;
        queued_count--;
        files_in_hand++;
        ReleaseSRWLockExclusive(&queue_lock);
        WakeConditionVariable(&file_taken);
        if (!is_stopped()) {
            delete_file(deleter.file, deleter.final_path);
        }
        AcquireSRWLockExclusive(&queue_lock);
        files_in_hand--;
        if (queued_count == 0 && files_in_hand == 0) {
            WakeAllConditionVariable(&files_done);
        }
    }
    ReleaseSRWLockExclusive(&queue_lock);
    return 0;
}

static bool start_deleting_thread() {
    HANDLE thread =
        CreateThread(nullptr, 0, delete_handed_files, &deleters[started_threads], 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    deleter_threads[started_threads++] = thread;
    return true;
}

// Hands the file at tree_path to the deleting threads, starting one more
// where none is idle. Where not even one can be started, the file is
// deleted here.
static void hand_over_file(DWORD attributes) {
    if (started_threads == 0 && !start_deleting_thread()) {
        ListedFile &file = deleters[0].file;
        file.attributes = attributes;
        wcscpy(file.path, tree_path);
        delete_file(file, deleters[0].final_path);
        return;
    }
    AcquireSRWLockExclusive(&queue_lock);
    while (queued_count == queued_file_capacity) {
        SleepConditionVariableSRW(&file_taken, &queue_lock, INFINITE, 0);
    }
    ListedFile &slot = queued_files[(first_queued + queued_count) % queued_file_capacity];
    slot.attributes = attributes;
    wcscpy(slot.path, tree_path);
    queued_count++;
    const bool more = queued_count > idle_threads && started_threads < deletion_threads;
    ReleaseSRWLockExclusive(&queue_lock);
    WakeConditionVariable(&file_queued);
    if (more) {
        start_deleting_thread();
    }
}

// Returns once every file handed over is done with.
static void wait_for_handed_files() {
    AcquireSRWLockExclusive(&queue_lock);
    while (queued_count != 0 || files_in_hand != 0) {
        SleepConditionVariableSRW(&files_done, &queue_lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&queue_lock);
}

static void end_deleting_threads() {
    AcquireSRWLockExclusive(&queue_lock);
    threads_end = true;
    ReleaseSRWLockExclusive(&queue_lock);
    WakeAllConditionVariable(&file_queued);
    if (started_threads > 0) {
        WaitForMultipleObjects(static_cast<DWORD>(started_threads), deleter_threads, TRUE,
                               INFINITE);
    }
    while (started_threads > 0) {
        CloseHandle(deleter_threads[--started_threads]);
    }
    threads_end = false;
}

// Removes the directories listed so far, deepest first, once the files
// handed over from them are done with: a file that stays keeps its folders.
static void remove_listed_directories() {
    wait_for_handed_files();
    for (size_t at = 0; at < listed_directories_length && !is_stopped();
         at += wcslen(listed_directories + at) + 1) {
        remove_directory(listed_directories + at);
    }
    listed_directories_length = 0;
}

// Lists the directory at tree_path for removal behind everything below it.
static void list_directory() {
    if (tree_path_length + 1 > long_path_capacity - listed_directories_length) {
        remove_listed_directories();
    }
    wmemcpy(listed_directories + listed_directories_length, tree_path, tree_path_length + 1);
    listed_directories_length += tree_path_length + 1;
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

// Ends the searches still open, deepest first.
static void close_searches(size_t depth) {
    while (depth > 0) {
        FindClose(searches[--depth]);
    }
}

// Lists the tree at the root, each entry once, depth first: files are handed
// over and links deleted as they are listed, each directory is listed for
// removal once its listing ends. Once the deletion is stopped it hands over
// nothing more and returns.
static void walk_tree() {
    cut_tree_path(root_length);
    if (!open_search(0)) {
        list_directory();
        return;
    }
    size_t depth = 1;
    for (;;) {
        if (is_stopped()) {
            close_searches(depth);
            return;
        }
        const size_t directory_length = tree_path_length;
        if (is_plain_name(found.cFileName) && append_name(found.cFileName)) {
            const DWORD attributes = found.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                delete_link(attributes);
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                hand_over_file(attributes);
            } else if (open_search(depth)) {
                depth++;
                continue;
            } else {
                list_directory();
            }
            cut_tree_path(directory_length);
        }
        while (!FindNextFileW(searches[depth - 1], &found)) {
            if (is_stopped()) {
                close_searches(depth);
                return;
            }
            FindClose(searches[depth - 1]);
            list_directory();
            depth--;
            if (depth == 0) {
                return;
            }
            cut_tree_path(searched_lengths[depth - 1]);
        }
    }
}

// One pass over the tree at the root. What cannot be deleted stays for the
// next attempt. Every file handed over is done with when it returns.
static void delete_tree_once() {
    listed_directories_length = 0;
    walk_tree();
    remove_listed_directories();
}

static bool is_directory(const wchar_t *path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes path the root of the walk, its final path that of handle.
static bool enter_root(const wchar_t *path, HANDLE handle) {
    if (!final_path_of(handle, root_final_path)) {
        return false;
    }
    root_final_length = wcslen(root_final_path.path);
    wcscpy(tree_path, path);
    root_length = wcslen(tree_path);
    return true;
}

// Opens a root of the walk, named by its own name, with access: a link is
// not opened (the system would reach what it points to) but removed as a
// link, or left.
static HANDLE open_root(const wchar_t *root, DWORD access) {
    const DWORD attributes = GetFileAttributesW(root);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return INVALID_HANDLE_VALUE;
    }
    wcscpy(tree_path, root);
    tree_path_length = wcslen(tree_path);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        delete_link(attributes);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = open_entry(tree_path, access, attributes);
    if (handle != INVALID_HANDLE_VALUE && !is_handle_of_path(handle, root)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// A set-aside tree is one that no process starts from: what its deletion
// leaves is only ever deleted further.
static void delete_aside_root() {
    HANDLE handle = open_root(aside_root, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const bool entered = enter_root(aside_root, handle);
    CloseHandle(handle);
    if (entered) {
        delete_tree_once();
    }
}

// Renames the directory to its set-aside name in one step that a hold
// refuses: an instance that takes its hold first keeps the directory whole,
// one that comes later finds it gone and runs from a directory of its own.
// Either the directory is the caller's own from here on, or nothing of it
// has been touched.
static void set_root_aside() {
    HANDLE handle = open_root(named_root, DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // The native form of the long-path form: "\\?\" as "\??\".
    const size_t length = wcslen(aside_root);
    rename_request.info = {};
    rename_request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    wmemcpy(rename_request.info.FileName, aside_root, length + 1);
    rename_request.info.FileName[1] = L'?';
    SetFileInformationByHandle(handle, FileRenameInfo, &rename_request, sizeof rename_request);
    CloseHandle(handle);
}

static bool delete_tree(const wchar_t *path, const std::atomic<bool> *stop) {
    if (!is_unpack_directory_path(path)) {
        return false;
    }
    AcquireSRWLockExclusive(&deletion_lock);
    deletion_stop = stop;
    bool gone = false;
    if (make_long_path(named_root, path) && make_long_path(aside_root, path)) {
        static const wchar_t aside_suffix[] = L"" ONEFILE_CACHE_ASIDE_SUFFIX;
        const bool named_aside = has_aside_suffix(named_root);
        const size_t length = wcslen(aside_root);
        if (named_aside || wcslen(aside_suffix) < long_path_capacity - length) {
            if (!named_aside) {
                wcscpy(aside_root + length, aside_suffix);
            }
            for (int attempt = 1; !is_stopped(); attempt++) {
                // What an earlier attempt, or an earlier run, set aside
                // first: a rename onto it would fail.
                delete_aside_root();
                if (!named_aside && !is_stopped()) {
                    set_root_aside();
                    delete_aside_root();
                }
                gone = !is_directory(named_root) && !is_directory(aside_root);
                if (gone || attempt == deletion_attempts) {
                    break;
                }
                Sleep(deletion_pause_milliseconds);
            }
        }
    }
    end_deleting_threads();
    deletion_stop = nullptr;
    ReleaseSRWLockExclusive(&deletion_lock);
    return gone;
}

bool delete_unpack_directory(const wchar_t *path) {
    return delete_tree(path, nullptr);
}

bool delete_unpack_directory_unless_stopped(const wchar_t *path, const std::atomic<bool> &stop) {
    return delete_tree(path, &stop);
}

// Windows: UTF-16 calls throughout, paths of any length.
#include "platform.hpp"

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include "utf.hpp"

namespace onefile {

namespace {

// The inverse of the reinterpret_casts that wrap a HANDLE in a File; INVALID_HANDLE_VALUE becomes
// File::invalid on the way, so a failed open needs no separate test.
HANDLE handle_of(const File &file) {
    return reinterpret_cast<HANDLE>(file.native());
}

// errno for the system's last error, so that messages read as on Linux.
void set_errno_from_last_error() {
    // Has to run straight after the failed call, because another system call in between may
    // replace the last error.
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DIRECTORY:
        errno = ENOTDIR;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    case ERROR_DIR_NOT_EMPTY:
        errno = ENOTEMPTY;
        break;
    default:
        // Any error without a counterpart above is reported as a general I/O error, so errno is
        // never left at an older value.
        errno = EIO;
        break;
    }
}

// wchar_t has 16 bits on Windows, so the units are copied one for one and surrogate pairs stay
// intact.
std::wstring wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

// `size` counts UTF-16 units, not bytes, and the text needs no terminating zero.
std::string narrow(const wchar_t *text, size_t size) {
    return utf16_to_generalized_utf8(
        std::u16string_view(reinterpret_cast<const char16_t *>(text), size));
}

// The path as the wide calls take it: backslashes, and the `\\?\` form when it is
// long, which lifts MAX_PATH. Empty (errno set) when the text is not UTF-8.
std::wstring native_path(const std::string &path) {
    std::optional<std::u16string> text = utf8_to_utf16(path);
    if (!text) {
        errno = EILSEQ;
        return std::wstring();
    }
    std::wstring out = wide(*text);
    for (wchar_t &c : out) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    // Leaves room for a file name added to a folder's path (CreateDirectoryW's
    // limit is MAX_PATH less 12).
    if (out.size() < MAX_PATH - 12 || out.compare(0, 4, L"\\\\?\\") == 0) {
        // MAX_PATH is 260, so a path of up to 247 units goes out as it is, and so does one that
        // already has the prefix, which must not be added twice.
        return out;
    }
    // The prefix turns off the system's own path handling, so a relative path, \".\" and \"..\"
    // have to be resolved first. This call returns the size with the terminating zero, the next
    // one the length without it: 301, then 300 for a path of 300 units.
    DWORD size = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return out;
    }
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(out.c_str(), size, &full[0], nullptr);
    full.resize(size);
    if (full.compare(0, 2, L"\\\\") == 0) {
        // A network path takes another form: \\\\server\\share\\x becomes
        // \\\\?\\UNC\\server\\share\\x, its two leading backslashes dropped by substr(2).
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Returns a bare HANDLE that the caller has to wrap in a File to have it closed. On failure errno
// is already set, by native_path or from the system's error.
HANDLE open_path(const std::string &path, DWORD access, bool follow_links,
                 DWORD share = share_all) {
    const std::wstring native = native_path(path);
    if (native.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    // Backup semantics: a folder opens too, and is refused by its status.
    HANDLE h = CreateFileW(
        native.c_str(), access, share, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
    }
    return h;
}

bool fill_status(HANDLE h, FileStatus &status) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        set_errno_from_last_error();
        return false;
    }
    // Tested before the directory attribute, because a link to a folder or a junction carries both
    // and would otherwise pass as a folder. It is seen only when the handle was opened without
    // following links.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        status.type = FileType::link;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        status.type = FileType::folder;
    } else if (GetFileType(h) == FILE_TYPE_DISK) {
        status.type = FileType::regular;
    } else {
        status.type = FileType::other;
    }
    // The system splits the size into two 32-bit halves: a high half of 1 and a low half of 0 make
    // 4294967296 bytes.
    status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.volume = info.dwVolumeSerialNumber;
    status.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The folders the packer tidies are the user's own; Windows has no single owner ID
    // to compare cheaply, and a file another user owns cannot be deleted there anyway.
    status.mine = true;
    return true;
}

// Recursive so that InterruptBlocks can nest on one thread.
std::recursive_mutex &interrupt_lock() {
    static std::recursive_mutex lock;
    return lock;
}

void (*interrupt_routine)() = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    // Waits until no other thread holds an InterruptBlock. It is not unlocked before the process
    // ends, so a thread that reaches a new block meanwhile stops there and cannot start guarded
    // work behind the routine's back.
    interrupt_lock().lock();
    interrupt_routine();
    // What a console process ended by Ctrl-C reports. Ended at once, as a
    // signal ends the Linux packer: ExitProcess would run the runtime's exit
    // work after the other threads were cut off, and could wait forever on a
    // stream lock one of them held.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

} // namespace

bool File::close() {
    if (handle_ == invalid) {
        return true;
    }
    // The member is cleared before CloseHandle runs, so that the destructor does not close the
    // same handle again after a failure.
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, invalid));
    if (!CloseHandle(h)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool status_of(const File &file, FileStatus &status) {
    return fill_status(handle_of(file), status);
}

// Asking for the attributes alone lets this work on a file that another program holds open without
// sharing it.
bool status_of(const std::string &path, bool follow_links, FileStatus &status) {
    File file(reinterpret_cast<intptr_t>(open_path(path, FILE_READ_ATTRIBUTES, follow_links)));
    return file.valid() && fill_status(handle_of(file), status);
}

File open_to_read(const std::string &path, bool follow_links) {
    return File(reinterpret_cast<intptr_t>(open_path(path, GENERIC_READ, follow_links)));
}

// CREATE_NEW fails when the name exists, which becomes EEXIST. Sharing deletion lets the file be
// renamed or removed by its path while this handle is open; write access is not shared, so no one
// else can open it for writing.
File create_new_file(const std::string &path) {
    const std::wstring native = native_path(path);
    if (native.empty()) {
        return File();
    }
    HANDLE h = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
    }
    return File(reinterpret_cast<intptr_t>(h));
}

long long read_some(const File &file, char *data, size_t size) {
    DWORD n = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB and a larger request comes
    // back short; the caller goes on until 0.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(file), data, want, &n, nullptr)) {
        // A pipe whose writer has closed it reports an error where Linux reports the end of the
        // data, so it is turned into a plain 0.
        if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        set_errno_from_last_error();
        return -1;
    }
    return n;
}

// Without `offset` the data goes to the file's current position; with it, each piece is placed
// through the OVERLAPPED structure, which also works on a handle opened for ordinary blocking use.
static bool write_pieces(const File &file, const char *data, size_t size, const uint64_t *offset) {
    uint64_t at = offset ? *offset : 0;
    while (size > 0) {
        const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        OVERLAPPED place{};
        // The offset is passed in two halves: 5 GiB, 0x140000000, becomes Offset 0x40000000 and
        // OffsetHigh 1.
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!WriteFile(handle_of(file), data, piece, &n, offset ? &place : nullptr)) {
            set_errno_from_last_error();
            return false;
        }
        data += n;
        at += n;
        size -= n;
    }
    return true;
}

bool write_whole(const File &file, const char *data, size_t size) {
    return write_pieces(file, data, size, nullptr);
}

// Unlike pwrite on Linux, this moves the file's position too, so a write_whole after it continues
// behind the bytes written here.
bool write_whole_at(const File &file, const char *data, size_t size, uint64_t offset) {
    return write_pieces(file, data, size, &offset);
}

bool list_folder(const std::string &path, std::vector<std::string> &names) {
    std::wstring pattern = native_path(path);
    if (pattern.empty()) {
        return false;
    }
    if (pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            // Nothing matched, as in the root of an empty drive, which has no \".\" entry either:
            // an empty listing, not a failure.
            return true;
        }
        set_errno_from_last_error();
        return false;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(narrow(name.data(), name.size()));
        }
    } while (FindNextFileW(h, &found));
    // FindNextFileW returns false both at the end and on an error. The code is read before
    // FindClose, which may replace it, and put back below for set_errno_from_last_error.
    const DWORD error = GetLastError();
    FindClose(h);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool real_path(const std::string &path, std::string &resolved) {
    // Opened with links followed, so the handle stands for the final target and its name is the
    // resolved path.
    File file(reinterpret_cast<intptr_t>(open_path(path, FILE_READ_ATTRIBUTES, true)));
    if (!file.valid()) {
        return false;
    }
    std::wstring out(1024, L'\0');
    DWORD n = GetFinalPathNameByHandleW(handle_of(file), &out[0], static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success the result is the length without the terminating zero, so less than the buffer's
    // size. A larger value is the size needed, and the call is repeated with that much room.
    if (n >= out.size()) {
        out.resize(n + 1);
        n = GetFinalPathNameByHandleW(handle_of(file), &out[0], static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= out.size()) {
        // Wine refuses long paths here: the full path has to do.
        const std::wstring native = native_path(path);
        // This makes the path absolute but resolves no links.
        n = GetFullPathNameW(native.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
        if (n == 0 || n >= out.size()) {
            set_errno_from_last_error();
            return false;
        }
    }
    out.resize(n);
    // Tested first, because the shorter prefix below matches these paths too. \\\\?\\UNC\\srv\\d
    // becomes //srv/d in the end, and \\\\?\\C:\\a becomes C:/a.
    if (out.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        out = L"\\\\" + out.substr(8);
    } else if (out.compare(0, 4, L"\\\\?\\") == 0) {
        out = out.substr(4);
    }
    for (wchar_t &c : out) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    resolved = narrow(out.data(), out.size());
    return true;
}

bool replace_with(const std::string &from, const std::string &to) {
    const std::wstring source = native_path(from), target = native_path(to);
    if (source.empty() || target.empty()) {
        return false;
    }
    // Write-through makes the call return only once the move is on the disk. Copying is not
    // allowed by the flags, so a move to another volume fails instead of being done in two steps.
    if (!MoveFileExW(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool make_folder(const std::string &path) {
    const std::wstring native = native_path(path);
    if (native.empty()) {
        return false;
    }
    if (!CreateDirectoryW(native.c_str(), nullptr)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

static bool open_folder_as(const std::string &path, bool follow_links, Folder &folder) {
    // Without FILE_SHARE_DELETE, so that nobody moves the folder away, or a link in its place,
    // while it is held; a handle that may read neither data nor a listing takes no part in the
    // share modes, so it asks for the listing.
    File handle(
        reinterpret_cast<intptr_t>(open_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                             follow_links, FILE_SHARE_READ | FILE_SHARE_WRITE)));
    FileStatus status;
    // The status is taken from the handle that is kept, not from the path again, so what was
    // checked is what is held.
    if (!handle.valid() || !fill_status(handle_of(handle), status)) {
        return false;
    }
    if (status.type != FileType::folder) {
        errno = status.type == FileType::link ? ELOOP : ENOTDIR;
        return false;
    }
    // Reached only when every check has passed; on failure the caller's `folder` keeps what it
    // held.
    folder = Folder(std::move(handle), path);
    return true;
}

bool open_folder(const std::string &path, Folder &folder) {
    return open_folder_as(path, true, folder);
}

// Goes by the parent's path text, so the parent has to stay open meanwhile: its handle is what
// keeps that path leading to the same folder. `name` has to be one level, as only the last one is
// checked for a link.
bool open_folder_in(const Folder &parent, const std::string &name, Folder &folder) {
    return open_folder_as(parent.path() + "/" + name, false, folder);
}

bool make_folder_in(const Folder &parent, const std::string &name) {
    return make_folder(parent.path() + "/" + name);
}

File create_new_file_in(const Folder &folder, const std::string &name) {
    return create_new_file(folder.path() + "/" + name);
}

bool exists_in(const Folder &folder, const std::string &relative) {
    const std::wstring native = native_path(folder.path() + "/" + relative);
    // The attributes are those of the entry itself, so a link counts even when its target is gone.
    return !native.empty() && GetFileAttributesW(native.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool rename_in(const Folder &folder, const std::string &from, const std::string &to, bool replace) {
    const std::wstring source = native_path(folder.path() + "/" + from);
    const std::wstring target = native_path(folder.path() + "/" + to);
    if (source.empty() || target.empty()) {
        return false;
    }
    // Without the flag a taken target makes the call fail, which becomes EEXIST.
    if (!MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        set_errno_from_last_error();
        // A folder in the target's place is reported by the system as a mere access error; the
        // attributes tell that case apart so that errno can be EISDIR. errno is set from the
        // failure first, since this call may change the last error.
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (replace && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
        }
        return false;
    }
    return true;
}

void remove_entry(const Folder *folder, const char *path, bool is_folder) {
    // Allocating is allowed here even during an interrupt, because a console event runs on an
    // ordinary thread and not inside an interrupted one as a signal handler does.
    const std::wstring native = native_path(folder ? folder->path() + "/" + path : path);
    if (!native.empty()) {
        is_folder ? RemoveDirectoryW(native.c_str()) : DeleteFileW(native.c_str());
    }
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            return std::string();
        }
        // A path that was cut short returns the full buffer size, so only a smaller value means
        // that it fitted. The buffer grows from 260 to 520 to 1040 units and so on.
        if (n < path.size()) {
            return narrow(path.data(), n);
        }
        path.resize(path.size() * 2);
    }
}

const std::string &host_name() {
    static const std::string name = [] {
        wchar_t host[256];
        DWORD size = 256;
        // On success `size` has been changed from the buffer's size to the name's length without
        // the terminating zero.
        return GetComputerNameExW(ComputerNameDnsHostname, host, &size) ? narrow(host, size)
                                                                        : std::string();
    }();
    return name;
}

unsigned long own_process_id() {
    return GetCurrentProcessId();
}

bool process_has_ended(unsigned long process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(process_id));
    if (process == nullptr) {
        // No process has this ID; one that cannot be looked at is alive.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    // Opening the process proves little: an ended one can still be opened while anyone holds a
    // handle to it. The wait of 0 only polls, and the exit code is asked when the wait does not
    // show the end.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ||
                       (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE);
    CloseHandle(process);
    return ended;
}

bool map_file(const File &file, size_t size, FileView &view) {
    view = FileView{};
    if (size == 0) {
        // The system cannot map an empty file, so it succeeds with a null view, as on Linux.
        return true;
    }
    HANDLE mapping = CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        set_errno_from_last_error();
        return false;
    }
    // `size` must not exceed the file's size, since the mapping was made just as large as the
    // file.
    void *p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    // The view keeps the mapping alive, so its handle is not needed beyond this point, whether or
    // not the view was made.
    CloseHandle(mapping);
    if (p == nullptr) {
        set_errno_from_last_error();
        return false;
    }
    view = FileView{static_cast<const unsigned char *>(p), size};
    return true;
}

void unmap_file(FileView &view) {
    if (view.data) {
        UnmapViewOfFile(view.data);
    }
    view = FileView{};
}

// Has to run before the first output, because it changes how both streams write. `argv` is
// ignored, as its words are in the process's code page and may have lost characters.
std::vector<std::string> command_line(int, char **) {
    // The bytes the packer writes are the same as on Linux: no "\r\n" for "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The progress line redraws itself with terminal sequences.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Fails when the error stream is redirected to a file or pipe, which then needs no console
    // mode.
    if (GetConsoleMode(error, &mode)) {
        SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    std::vector<std::string> words;
    int count = 0;
    wchar_t **list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list != nullptr) {
        for (int i = 0; i < count; ++i) {
            words.push_back(narrow(list[i], wcslen(list[i])));
        }
        // The list and its strings are one allocation, so this single call frees them all.
        LocalFree(list);
    }
    return words;
}

bool is_terminal(std::FILE *stream) {
    DWORD mode = 0;
    // Asks for a console mode instead of using _isatty, which also accepts other character devices
    // such as NUL.
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

bool write_text(std::FILE *stream, const std::string &text) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    }
    // WriteConsoleW goes past the stream's buffer, so text still waiting there has to go out first
    // to keep the order.
    std::fflush(stream);
    std::optional<std::u16string> units = utf8_to_utf16(text);
    // Text that is not UTF-8 is still shown, one unit for each of its bytes.
    const std::wstring shown = wide(units ? *units : std::u16string(text.begin(), text.end()));
    size_t done = 0;
    while (done < shown.size()) {
        DWORD n = 0;
        // 40000 units go out as 16384, 16384 and 7232. A call that writes nothing counts as a
        // failure, or this loop would never end.
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(shown.size() - done, 16384));
        if (!WriteConsoleW(console, shown.data() + done, piece, &n, nullptr) || n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

char16_t upper_case(char16_t unit) {
    // The invariant locale's table, as the file system folds names.
    wchar_t in = static_cast<wchar_t>(unit), upper = in, back = in;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &upper, 1, nullptr, nullptr,
                      0) != 1 ||
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, &upper, 1, &back, 1, nullptr, nullptr,
                      0) != 1 ||
        back != in) {
        // Kept when a mapping fails or the capital does not lead back, the same round trip as on
        // Linux. é (U+00E9) gives U+00C9 and then U+00E9 again, so it is folded.
        return unit;
    }
    return static_cast<char16_t>(upper);
}

void catch_interrupts(void (*on_interrupt)()) {
    // Set before the handler is registered, since an event may arrive at once on another thread
    // and on_console_event calls the routine unchecked.
    interrupt_routine = on_interrupt;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_interrupts() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

InterruptBlock::InterruptBlock() {
    // The console's events arrive on a thread of their own, which waits here.
    interrupt_lock().lock();
}

InterruptBlock::~InterruptBlock() {
    // A mutex can be unlocked only by the thread that locked it, so a block has to end on the
    // thread that began it.
    interrupt_lock().unlock();
}

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        // The hash is still null when creating or copying it failed: the constructor throws, and
        // the state it had already allocated is destroyed.
        if (hash) {
            BCryptDestroyHash(hash);
        }
    }
};

static void check(NTSTATUS status, const char *what) {
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error(std::string("SHA-256 (bcrypt): ") + what + " failed");
    }
}

Sha256::Sha256() : state_(new State) {
    // One provider serves every hash and stays open until the process ends. If opening it throws,
    // the static remains uninitialised and the next Sha256 tries again.
    static BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        check(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              "opening the algorithm");
        return a;
    }();
    // With no buffer given for the hash object, bcrypt allocates it itself and frees it in
    // BCryptDestroyHash.
    check(BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0), "creating a hash");
}

Sha256::Sha256(const Sha256 &other) : state_(new State) {
    check(BCryptDuplicateHash(other.state_->hash, &state_->hash, nullptr, 0, 0), "copying a hash");
}

Sha256 &Sha256::operator=(const Sha256 &other) {
    if (this != &other) {
        // The copy is made before anything changes, so this hash stays as it was if copying
        // throws. After the swap the old state is destroyed along with `copy`.
        Sha256 copy(other);
        std::swap(state_, copy.state_);
    }
    return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        // bcrypt takes a 32-bit length, so larger data is hashed in pieces of at most 1 GiB, which
        // gives the same digest as one call would.
        const ULONG piece = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
        check(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0), "hashing");
        bytes += piece;
        size -= piece;
    }
}

void Sha256::digest(uint8_t out[digest_bytes]) {
    // The hash cannot take more data after this. For a digest midway, copy the object and finish
    // the copy.
    check(BCryptFinishHash(state_->hash, out, digest_bytes, 0), "finishing a hash");
}

} // namespace onefile

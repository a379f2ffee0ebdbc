// What the machine allows for the launcher's file work, without any decompression:
//   bench_floor write STREAM DIR      the payload stream's files, written from memory
//   bench_floor write-one STREAM FILE the same bytes as one file
//   bench_floor delete DIR            the tree deleted file by file
//   bench_floor launcher-delete DIR   the tree deleted by the launcher's clean-up routine (DIR
//                                     named like an unpack directory)
// Reading the stream into memory is not timed; each mode reports its own seconds.

#include "report.h"

#include <windows.h>

#include "cleanup/cleanup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the error code itself, so call it straight after the failing call, before anything can
// replace that code. It ends the process, so a failed run reports no figure.
[[noreturn]] void fail(const wchar_t *what, const std::wstring &path) {
    fwprintf(stderr, L"bench_floor: %ls %ls (error %lu)\n", what, path.c_str(), GetLastError());
    ExitProcess(1);
}

std::vector<unsigned char> read_whole(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(L"cannot open", path);
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    std::vector<unsigned char> data(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < data.size()) {
        // Reads at most 16 MiB at a time: a 40 MiB file takes reads of 16, 16 and 8 MiB if each is
        // filled. The loop adds what really arrived, so shorter reads work too.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 24));
        DWORD got;
        // Zero bytes before the expected size means the file ended early; without this test the
        // loop would never finish.
        if (!ReadFile(file, data.data() + done, chunk, &got, nullptr) || got == 0)
            fail(L"cannot read", path);
        done += got;
    }
    CloseHandle(file);
    return data;
}

// Replaces an existing file. With size 0 the loop is skipped and an empty file remains.
void write_whole(const std::wstring &path, const unsigned char *data, std::uint64_t size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(L"cannot create", path);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so a 64-bit size is split into pieces of at most 1 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(size, 1u << 30));
        DWORD written;
        if (!WriteFile(file, data, chunk, &written, nullptr))
            fail(L"cannot write", path);
        data += chunk;
        size -= chunk;
    }
    CloseHandle(file);
}

// Creates every missing folder on the way to path's last component.
void make_parents(const std::wstring &path, size_t root_length, std::set<std::wstring> &made) {
    // The search starts behind the root's own separator and stops at the last one. For root C:\t
    // and path C:\t\a\b\f.txt it yields C:\t\a and then C:\t\a\b, parents first as
    // CreateDirectoryW requires.
    for (size_t at = path.find(L'\\', root_length + 1); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
        std::wstring folder = path.substr(0, at);
        // Remembering the folders spares the timed run a system call per folder for every file.
        if (made.count(folder))
            continue;
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            fail(L"cannot create folder", folder);
        made.insert(std::move(folder));
    }
}

// The stream is a run of records: a path in 16-bit units ended by a zero unit, an 8-byte size,
// then that many bytes of content. An empty path ends it.
void write_files(const std::vector<unsigned char> &stream, const std::wstring &root) {
    std::set<std::wstring> made{root};
    if (!CreateDirectoryW(root.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail(L"cannot create folder", root);
    size_t at = 0;
    for (;;) {
        std::wstring path = root + L"\\";
        for (;;) {
            wchar_t unit;
            // Copied rather than read through a pointer, because content of odd length leaves the
            // next record at an odd offset. The size below is read the same way.
            std::memcpy(&unit, stream.data() + at, 2);
            at += 2;
            if (unit == 0)
                break;
            path.push_back(unit);
        }
        // Nothing was added after the root and its separator, so this is the closing empty path.
        if (path.size() == root.size() + 1)
            return;
        std::uint64_t size;
        std::memcpy(&size, stream.data() + at, 8);
        at += 8;
        make_parents(path, root.size(), made);
        write_whole(path, stream.data() + at, size);
        at += size;
    }
}

// Works depth first, since RemoveDirectoryW removes only empty folders. If the search cannot
// start, that call still runs and reports a folder that does not exist.
void delete_tree(const std::wstring &folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would lead back into this folder or up into its parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                delete_tree(path);
            else if (!DeleteFileW(path.c_str()))
                fail(L"cannot delete", path);
        } while (FindNextFileW(search, &found));
        // Closed before the removal, because an open search handle can keep the folder from
        // disappearing.
        FindClose(search);
    }
    if (!RemoveDirectoryW(folder.c_str()))
        fail(L"cannot remove folder", folder);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if ((mode == L"write" || mode == L"write-one") && argc == 4) {
        const std::vector<unsigned char> stream = read_whole(argv[2]);
        // Taken after the stream is in memory. The timed part includes creating folders and
        // closing files.
        const double begin = counter_seconds();
        if (mode == L"write")
            write_files(stream, argv[3]);
        else
            write_whole(argv[3], stream.data(), stream.size());
        report_seconds(mode == L"write" ? "write_files" : "write_one_file",
                       counter_seconds() - begin);
        return 0;
    }
    if ((mode == L"delete" || mode == L"launcher-delete") && argc == 3) {
        const double begin = counter_seconds();
        // Both modes start with the tree in place and time the removal of the folder itself too.
        // If the clean-up routine returns false, the program ends before a figure is reported.
        if (mode == L"delete")
            delete_tree(argv[2]);
        else if (!delete_unpack_directory(argv[2]))
            fail(L"the clean-up routine left", argv[2]);
        report_seconds(mode == L"delete" ? "delete_files" : "launcher_delete",
                       counter_seconds() - begin);
        return 0;
    }
    fwprintf(stderr,
             L"usage: bench_floor write|write-one STREAM TARGET | delete|launcher-delete DIR\n");
    // Wrong usage ends with 2, which tells it apart from a failed file operation, where fail ends
    // with 1.
    return 2;
}

/*
 * Checks helpers that copy, resolve and shorten wide-character paths in fixed-size buffers, and
 * the two cached forms of the program's own path, which must match what those helpers give. The
 * helpers work in place, so resolved and shortened each grow a string to the buffer's size, call
 * one, and hand back the text before the first null. Tests that need real files make them in a
 * scratch directory. Overflow must abort, which EXPECT_EXIT observes in a child process.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

#include "paths/paths.h"
#include "test_support.h"

namespace {

// The capacity must exceed the path's length, as resize would otherwise cut the path before the
// call. Returning through c_str drops the null padding.
std::wstring resolved(std::wstring path, size_t capacity = wide_path_capacity) {
    path.resize(capacity, L'\0');
    resolve_final_path(path.data(), capacity);
    return path.c_str();
}

std::wstring shortened(std::wstring path) {
    path.resize(wide_path_capacity, L'\0');
    shorten_directory_part(path.data(), wide_path_capacity);
    return path.c_str();
}

// Falls back to the path itself when the system gives no short form, as for a path that does not
// exist.
std::wstring short_form(const std::wstring &path) {
    wchar_t buffer[wide_path_capacity];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, wide_path_capacity);
    return length == 0 ? path : std::wstring(buffer, length);
}

void touch(const std::wstring &path) {
    std::ofstream(std::filesystem::path(path)) << "x";
}

TEST(CopyWideBounded, FitsUpToOneUnitBelowTheCapacity) {
    wchar_t buffer[8];
    copy_wide_bounded(buffer, L"1234567", 8);
    EXPECT_STREQ(buffer, L"1234567");
    EXPECT_EXIT(copy_wide_bounded(buffer, L"12345678", 8), ended_by_abort, "");
}

TEST(CopyWideBounded, ShiftsLeftWithinOneBuffer) {
    wchar_t buffer[32] = L"\\\\?\\C:\\dir\\app.exe";
    // Source and destination overlap: the drive letter starts four units in, so a copy running
    // from the back would overwrite units not yet read.
    copy_wide_bounded(buffer, buffer + 4, 32);
    EXPECT_STREQ(buffer, L"C:\\dir\\app.exe");
}

TEST(RemoveLongPathPrefix, GivesDriveAndUncPathsTheirPlainFormAndLeavesOthers) {
    const struct {
        const wchar_t *path;
        const wchar_t *plain; // null: left as it is
    } cases[] = {
        {L"\\\\?\\C:\\Temp\\x", L"C:\\Temp\\x"},
        {L"\\\\.\\C:\\Temp\\x", L"C:\\Temp\\x"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"\\\\.\\unc\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"C:\\Temp\\x", nullptr},
        {L"\\\\server\\share\\x", nullptr},
        {L"\\\\?\\C:", nullptr},
        {L"\\\\?\\Volume{0}\\x", nullptr},
        {L"\\\\.\\pipe\\x", nullptr},
    };
    // \\?\UNC\server becomes \\server, so eight units go and two come back, while \\?\C: stays
    // because no backslash follows the drive.
    for (const auto &c : cases) {
        wchar_t buffer[64];
        wcscpy(buffer, c.path);
        EXPECT_EQ(remove_long_path_prefix(buffer), c.plain != nullptr) << c.path;
        EXPECT_STREQ(buffer, c.plain != nullptr ? c.plain : c.path);
    }
}

TEST(ResolveFinalPath, GivesTheStoredNameWithoutPrefix) {
    const std::wstring directory = make_scratch_directory();
    const std::wstring file = directory + L"\\Mixed Case.txt";
    touch(file);
    std::wstring upper = file;
    for (wchar_t &unit : upper) {
        unit = towupper(unit);
    }
    EXPECT_EQ(resolved(upper), file);
    EXPECT_EQ(resolved(L"\\\\?\\" + file), file);
    remove_tree(directory);
}

TEST(ResolveFinalPath, LeavesAPathItCannotOpenAlone) {
    for (const wchar_t *path : {L"C:\\no\\such\\file.exe", L"\\\\?\\C:\\no\\such\\file.exe",
                                L"\\\\?\\UNC\\nohost\\share\\file.exe"}) {
        EXPECT_EQ(resolved(path), path);
    }
}

TEST(ResolveFinalPath, AbortsWhenTheFinalPathDoesNotFit) {
    const std::wstring directory = make_scratch_directory();
    const std::wstring file = directory + L"\\f.txt";
    touch(file);
    // The system answers with a "\\?\" prefix, which must fit before it is
    // removed.
    const size_t final_length = file.size() + 4;
    // For a 40-unit path the answer has 44 units: capacity 45 holds it with its null, 44 does not.
    EXPECT_EQ(resolved(file, final_length + 1), file);
    EXPECT_EXIT(resolved(file, final_length), ended_by_abort, "");
    remove_tree(directory);
}

TEST(ShortenDirectoryPart, ShortensDirectoriesAndKeepsTheFileName) {
    const std::wstring directory = make_scratch_directory() + L"\\A Rather Long Directory";
    std::filesystem::create_directories(directory);
    const std::wstring expected_directory = short_form(directory);
    EXPECT_EQ(shortened(directory + L"\\A Long File Name.exe"),
              expected_directory + L"\\A Long File Name.exe");
    EXPECT_EQ(shortened(directory + L"\\"), expected_directory + L"\\");
    // Without a backslash the whole path is shortened, file name included.
    SetCurrentDirectoryW((directory + L"\\..").c_str());
    EXPECT_EQ(shortened(L"A Rather Long Directory"), short_form(L"A Rather Long Directory"));
    // Fails on a volume that makes no short names, where the comparisons above would pass without
    // shortening anything.
    EXPECT_NE(short_form(L"A Rather Long Directory"), L"A Rather Long Directory");
    EXPECT_EQ(shortened(L"C:\\no such dir\\x.exe"), L"C:\\no such dir\\x.exe");
    remove_tree(directory);
}

TEST(GetBinaryPath, CachesEachForm) {
    wchar_t module[binary_path_capacity];
    GetModuleFileNameW(nullptr, module, binary_path_capacity);
    const wchar_t *plain = get_binary_path(false);
    EXPECT_STREQ(plain, module);
    EXPECT_EQ(get_binary_path(false), plain);
    std::wstring expected = resolved(module);
    expected = shortened(expected);
    // This compares text, as one side is a string; the next line compares pointers, so the second
    // call must return the same buffer.
    EXPECT_EQ(get_binary_path(true), expected);
    EXPECT_EQ(get_binary_path(true), get_binary_path(true));
}

} // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "cleanup/cleanup.h"
#include "test_support.h"

namespace {

const std::wstring unpack_name = L"onefile_1234_567890_Ab-_9zZ0aQx";

// The long-path form, so that the fixtures can pass 260 units.
std::wstring long_form(const std::wstring &path) {
    return L"\\\\?\\" + path;
}

void make_directory(const std::wstring &path) {
    ASSERT_TRUE(CreateDirectoryW(long_form(path).c_str(), nullptr)) << "error " << GetLastError();
}

void make_file(const std::wstring &path, const std::string &content = "user data",
               DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              attributes, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

bool exists(const std::wstring &path) {
    return GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class Cleanup : public testing::Test {
  protected:
    void SetUp() override {
        scratch = make_scratch_directory();
        directory = scratch + L"\\" + unpack_name;
    }
    void TearDown() override {
        SetCurrentDirectoryW(original_directory().c_str());
        remove_tree(scratch);
    }
    static std::wstring original_directory() {
        static const std::wstring directory = [] {
            wchar_t path[MAX_PATH];
            GetCurrentDirectoryW(MAX_PATH, path);
            return std::wstring(path);
        }();
        return directory;
    }
    // Files that no deletion may touch: beside the directory, and in a
    // folder of their own.
    void plant_user_files() {
        original_directory();
        make_file(scratch + L"\\beside.txt");
        make_directory(scratch + L"\\user");
        for (int i = 0; i < 5; i++) {
            make_file(scratch + L"\\user\\file" + std::to_wstring(i) + L".txt");
        }
    }
    void expect_user_files() {
        EXPECT_TRUE(exists(scratch + L"\\beside.txt"));
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(read_file(scratch + L"\\user\\file" + std::to_wstring(i) + L".txt"),
                      "user data")
                << i;
        }
    }
    std::wstring scratch;
    std::wstring directory;
};

TEST(UnpackDirectoryPath, OnlyAbsoluteFullPathsOfTheUnpackNameForm) {
    const std::wstring name = unpack_name;
    const std::wstring deep_parent = L"C:\\" + std::wstring(300, L'p');
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"C:\\Temp\\" + name, true},
        {L"z:\\" + name, true},
        {deep_parent + L"\\" + name, true},
        {L"\\\\server\\share\\temp\\" + name, true},
        {L"C:\\Temp\\onefile_4294967295_000000_AAAAAAAAAAA", true},
        {L"C:\\Temp\\onefile_0_999999_-----------", true},
        // Relative, or absolute only on some drive or directory of the moment.
        {name, false},
        {L"Temp\\" + name, false},
        {L"\\Temp\\" + name, false},
        {L"C:" + name, false},
        {L"C:Temp\\" + name, false},
        {L"", false},
        // Roots and the unpack directory's surroundings.
        {L"C:\\", false},
        {L"C:", false},
        {L"\\\\server\\share\\", false},
        {L"\\\\server\\share", false},
        {L"\\\\server\\" + name, false},
        {L"C:\\Temp", false},
        {L"C:\\Temp\\" + name + L"\\data", false},
        // Components that name another place than they spell.
        {L"C:\\Temp\\..\\" + name, false},
        {L"C:\\Temp\\" + name + L"\\..", false},
        {L"C:\\Temp\\" + name + L"\\..\\" + name, false},
        {L"C:\\Temp\\.\\" + name, false},
        {L"C:\\Temp\\\\" + name, false},
        {L"C:\\Temp\\" + name + L"\\", false},
        {L"C:/Temp/" + name, false},
        {L"C:\\Temp/" + name, false},
        {L"C:\\Temp.\\" + name, false},
        {L"C:\\Temp\\" + name + L".", false},
        {L"C:\\Temp\\" + name + L" ", false},
        {L"\\\\?\\C:\\Temp\\" + name, false},
        {L"\\\\.\\C:\\Temp\\" + name, false},
        {L"\\\\?\\UNC\\server\\share\\" + name, false},
        // Other names.
        {L"C:\\Temp\\onefile", false},
        {L"C:\\Temp\\onefile_", false},
        {L"C:\\Temp\\Onefile_1234_567890_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\xonefile_1234_567890_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile__567890_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_12345678901_567890_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_12a4_567890_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_1234_56789_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_1234_5678901_Ab-_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQ", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQxy", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab+_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab=_9zZ0aQx", false},
        {L"C:\\Temp\\onefile_1234_567890-Ab-_9zZ0aQx", false},
        // Set aside for deletion.
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQx.old", true},
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQx.old.old", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQx.OLD", false},
        {L"C:\\Temp\\onefile_1234_567890_Ab-_9zZ0aQ.old", false},
        {L"C:\\Temp\\.old", false},
        {L"C:\\Temp\\" + name + L":stream", false},
        // A cache entry's siblings, and what only resembles them.
        {L"C:\\Cache\\0123456789abcdef." + name, true},
        {L"C:\\Cache\\0123456789abcdef." + name + L".old", true},
        {L"C:\\Cache\\0123456789abcdef", false},
        {L"C:\\Cache\\0123456789abcdef.", false},
        {L"C:\\Cache\\0123456789abcdef.old", false},
        {L"C:\\Cache\\0123456789ABCDEF." + name, false},
        {L"C:\\Cache\\0123456789abcde." + name, false},
        {L"C:\\Cache\\0123456789abcdef0." + name, false},
        {L"C:\\Cache\\0123456789abcdef_" + name, false},
        {L"C:\\Cache\\0123456789abcdef." + name + L".older", false},
        {L"C:\\Cache\\0123456789abcdef." + name + L"x.old", false},
        {L"C:\\Temp\\" + std::wstring(unpack_tree_path_capacity, L'x') + L"\\" + name, false},
    };
    for (const auto &[path, accepted] : cases) {
        EXPECT_EQ(is_unpack_directory_path(path.c_str()), accepted) << std::string(
            path.begin(), path.begin() + static_cast<long>(std::min<size_t>(path.size(), 120)));
    }
}

// Paths the guard must refuse while they would reach real directories: the
// user's files stay, whatever the path spells.
TEST_F(Cleanup, NeverDeletesThroughAPathItRefuses) {
    plant_user_files();
    make_directory(directory);
    make_file(directory + L"\\inside.txt");
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.c_str()));
    const std::vector<std::wstring> refused = {
        scratch + L"\\user",
        scratch,
        unpack_name,
        L".\\" + unpack_name,
        L"..\\" + scratch.substr(scratch.rfind(L'\\') + 1) + L"\\" + unpack_name,
        scratch + L"\\user\\..\\" + unpack_name,
        directory + L"\\..",
        directory + L"\\..\\user",
        scratch.substr(0, 2),
        scratch.substr(0, 3),
        scratch.substr(2) + L"\\" + unpack_name,
        L"",
    };
    for (const std::wstring &path : refused) {
        EXPECT_FALSE(delete_unpack_directory(path.c_str()))
            << std::string(path.begin(), path.end());
    }
    expect_user_files();
    EXPECT_TRUE(exists(directory + L"\\inside.txt"));
}

TEST_F(Cleanup, DeletesAWholeTreeAndNothingBesideIt) {
    plant_user_files();
    make_directory(directory);
    make_file(directory + L"\\main.dll");
    make_directory(directory + L"\\empty");
    make_directory(directory + L"\\data");
    make_file(directory + L"\\data\\read-only.txt", "x", FILE_ATTRIBUTE_READONLY);
    make_file(directory + L"\\data\\hidden.txt", "x",
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    make_directory(directory + L"\\data\\read-only directory");
    make_file(directory + L"\\data\\read-only directory\\inside.txt");
    ASSERT_TRUE(SetFileAttributesW(long_form(directory + L"\\data\\read-only directory").c_str(),
                                   FILE_ATTRIBUTE_READONLY));
    make_file(directory + L"\\\u00fcber \u4e2d\u6587.txt");
    // Past MAX_PATH, in long names and in many short levels.
    std::wstring long_names = directory + L"\\node_modules";
    make_directory(long_names);
    for (int i = 0; i < 3; i++) {
        long_names += L"\\" + std::wstring(120, static_cast<wchar_t>(L'a' + i));
        make_directory(long_names);
        make_file(long_names + L"\\package.json");
    }
    std::wstring deep = directory;
    for (int level = 0; level < 40; level++) {
        deep += L"\\level" + std::to_wstring(level);
        make_directory(deep);
        make_file(deep + L"\\file.txt");
    }
    ASSERT_GT(deep.size(), 260u);

    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
    EXPECT_FALSE(exists(directory));
    expect_user_files();
}

// Many levels, and paths as long as Wine lets a directory be made (near 4088
// units): each level is visited without a frame of its own on the stack.
TEST_F(Cleanup, DeletesDeepTreesAndTheLongestPaths) {
    struct Shape {
        size_t name_length;
        size_t path_length;
    };
    for (const Shape shape : {Shape{1, 600}, Shape{130, 3900}}) {
        make_directory(directory);
        std::wstring deep = directory;
        while (deep.size() + 1 + shape.name_length < shape.path_length) {
            deep += L"\\" + std::wstring(shape.name_length, L'd');
            make_directory(deep);
            make_file(deep + L"\\f");
        }
        EXPECT_TRUE(delete_unpack_directory(directory.c_str())) << shape.name_length;
        EXPECT_FALSE(exists(directory)) << shape.name_length;
    }
}

// A hard link shares its file's attributes with the user's name for it: a read-only one stays as
// it is, with its folder, rather than be made writable; a writable one goes, the user's name stays.
TEST_F(Cleanup, HardLinksToTheUsersFilesChangeNothingOfThem) {
    plant_user_files();
    make_file(scratch + L"\\user\\read-only.txt", "read-only", FILE_ATTRIBUTE_READONLY);
    make_directory(directory);
    make_directory(directory + L"\\data");
    make_file(directory + L"\\data\\own.txt");
    ASSERT_TRUE(CreateHardLinkW(long_form(directory + L"\\data\\read-only link.txt").c_str(),
                                long_form(scratch + L"\\user\\read-only.txt").c_str(), nullptr));
    ASSERT_TRUE(CreateHardLinkW(long_form(directory + L"\\writable link.txt").c_str(),
                                long_form(scratch + L"\\user\\file0.txt").c_str(), nullptr));

    EXPECT_FALSE(delete_unpack_directory(directory.c_str()));
    expect_user_files();
    EXPECT_EQ(read_file(scratch + L"\\user\\read-only.txt"), "read-only");
    EXPECT_NE(GetFileAttributesW(long_form(scratch + L"\\user\\read-only.txt").c_str()) &
                  FILE_ATTRIBUTE_READONLY,
              0u);
    EXPECT_TRUE(exists(directory + L".old\\data\\read-only link.txt"));
    EXPECT_FALSE(exists(directory + L".old\\data\\own.txt"));
    EXPECT_FALSE(exists(directory + L".old\\writable link.txt"));
    SetFileAttributesW(long_form(scratch + L"\\user\\read-only.txt").c_str(),
                       FILE_ATTRIBUTE_NORMAL);
}

// What is below path, each entry as its path relative to path, folders with a separator behind.
std::set<std::wstring> tree_below(const std::wstring &path, const std::wstring &prefix = L"") {
    std::set<std::wstring> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(long_form(path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return entries;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entries.insert(prefix + name + L"\\");
            entries.merge(tree_below(path + L"\\" + name, prefix + name + L"\\"));
        } else {
            entries.insert(prefix + name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

// Files spread over many folders keep every deleting thread busy, while a few among them stay
// (read-only names of the user's files): those and the folders that hold them are all that is
// left, whichever thread got to which file first.
TEST_F(Cleanup, WhatStaysKeepsItsFoldersAndNothingElse) {
    plant_user_files();
    make_file(scratch + L"\\user\\read-only.txt", "read-only", FILE_ATTRIBUTE_READONLY);
    make_directory(directory);
    for (int folder = 0; folder < 24; folder++) {
        const std::wstring outer = directory + L"\\wide" + std::to_wstring(folder % 4);
        const std::wstring inner = outer + L"\\folder" + std::to_wstring(folder);
        if (folder < 4) {
            make_directory(outer);
        }
        make_directory(inner);
        for (int file = 0; file < 20; file++) {
            make_file(inner + L"\\file" + std::to_wstring(file) + L".bin",
                      std::string(static_cast<size_t>(100 * file), 'x'));
        }
    }
    make_directory(directory + L"\\kept");
    make_directory(directory + L"\\kept\\deep");
    const std::vector<std::wstring> kept = {L"kept\\deep\\link.txt", L"wide2\\folder18\\link.txt",
                                            L"link.txt"};
    for (const std::wstring &link : kept) {
        ASSERT_TRUE(CreateHardLinkW(long_form(directory + L"\\" + link).c_str(),
                                    long_form(scratch + L"\\user\\read-only.txt").c_str(),
                                    nullptr));
    }

    EXPECT_FALSE(delete_unpack_directory(directory.c_str()));
    const std::set<std::wstring> left = {L"kept\\",
                                         L"kept\\deep\\",
                                         L"wide2\\",
                                         L"wide2\\folder18\\",
                                         L"link.txt",
                                         L"kept\\deep\\link.txt",
                                         L"wide2\\folder18\\link.txt"};
    EXPECT_EQ(tree_below(directory + L".old"), left);
    expect_user_files();
    EXPECT_EQ(read_file(scratch + L"\\user\\read-only.txt"), "read-only");
    SetFileAttributesW(long_form(scratch + L"\\user\\read-only.txt").c_str(),
                       FILE_ATTRIBUTE_NORMAL);
}

// Only a directory reached by its own name may be renamed.
TEST_F(Cleanup, ADirectoryItselfIsOnlyADirectory) {
    make_directory(directory);
    make_file(scratch + L"\\file");
    EXPECT_TRUE(is_directory_itself(directory.c_str()));
    EXPECT_TRUE(is_directory_itself(scratch.c_str()));
    EXPECT_FALSE(is_directory_itself((scratch + L"\\file").c_str()));
    EXPECT_FALSE(is_directory_itself((scratch + L"\\missing").c_str()));
}

TEST_F(Cleanup, ADirectoryThatIsAlreadyGoneIsGone) {
    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
}

TEST_F(Cleanup, AFileOfTheNameIsLeftAlone) {
    make_file(directory);
    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
    EXPECT_TRUE(exists(directory));
}

// A held directory is left whole: nothing below it is deleted while a
// program may still run from it.
TEST_F(Cleanup, AHeldDirectoryIsLeftWhole) {
    make_directory(directory);
    make_file(directory + L"\\main.dll");
    make_directory(directory + L"\\data");
    make_file(directory + L"\\data\\a.txt");
    EXPECT_FALSE(is_directory_held(directory.c_str()));
    HANDLE hold = hold_directory(directory.c_str());
    ASSERT_NE(hold, nullptr);
    EXPECT_TRUE(is_directory_held(directory.c_str()));
    EXPECT_FALSE(delete_unpack_directory(directory.c_str()));
    EXPECT_TRUE(exists(directory + L"\\main.dll"));
    EXPECT_TRUE(exists(directory + L"\\data\\a.txt"));

    CloseHandle(hold);
    EXPECT_FALSE(is_directory_held(directory.c_str()));
    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
    EXPECT_FALSE(exists(directory));
}

// A hold that ends within the attempts, as when a program that listed the directory closes
// its search: the deletion goes through once nobody holds it.
TEST_F(Cleanup, AHoldReleasedDuringTheAttemptsLetsTheDeletionThrough) {
    make_directory(directory);
    make_file(directory + L"\\main.dll");
    HANDLE hold = hold_directory(directory.c_str());
    ASSERT_NE(hold, nullptr);
    HANDLE releaser = CreateThread(
        nullptr, 0,
        [](void *handle) -> DWORD {
            Sleep(300);
            CloseHandle(static_cast<HANDLE>(handle));
            return 0;
        },
        hold, 0, nullptr);
    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
    EXPECT_FALSE(exists(directory));
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
}

TEST_F(Cleanup, AHoldIsInherited) {
    make_directory(directory);
    HANDLE hold = hold_directory(directory.c_str());
    ASSERT_NE(hold, nullptr);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(hold, &flags));
    EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
    CloseHandle(hold);
}

// A file held open without sharing keeps the tree: 21 attempts, 20 pauses of
// 100 ms, then the routine gives up; everything else is gone, and what is left
// has its set-aside name, which no program starts from.
TEST_F(Cleanup, AFileHeldOpenMakesItGiveUpAfterItsAttempts) {
    make_directory(directory);
    make_file(directory + L"\\held.txt");
    make_directory(directory + L"\\data");
    make_file(directory + L"\\data\\free.txt");
    HANDLE held = CreateFileW(long_form(directory + L"\\held.txt").c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(delete_unpack_directory(directory.c_str()));
    EXPECT_GE(GetTickCount64() - start, 20u * 100u - 50u);
    EXPECT_FALSE(exists(directory));
    EXPECT_TRUE(exists(directory + L".old\\held.txt"));
    EXPECT_FALSE(exists(directory + L".old\\data"));
    EXPECT_EQ(hold_directory(directory.c_str()), nullptr);
    CloseHandle(held);
    EXPECT_TRUE(delete_unpack_directory(directory.c_str()));
    EXPECT_FALSE(exists(directory + L".old"));
}

// The sweep is deleting another run's tree, and can only go on once a file in it is let go,
// when the run's own clean-up tells it to stop: it lets go of that tree at once, so that the
// clean-up, which waits for it, never waits for a whole tree of another run. What it leaves
// goes at a later start.
TEST_F(Cleanup, ASweepToldToStopLeavesTheTreeItIsDeleting) {
    // No process has this ID: IDs are multiples of four.
    const std::wstring abandoned = scratch + L"\\onefile_4294967292_000000_AAAAAAAAAAA";
    make_directory(abandoned);
    make_file(abandoned + L"\\held.txt");
    make_directory(abandoned + L"\\data");
    make_file(abandoned + L"\\data\\free.txt");
    HANDLE held = CreateFileW(long_form(abandoned + L"\\held.txt").c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    struct Sweep {
        std::wstring folder;
        std::atomic<bool> stop{false};
    } sweep{scratch, {}};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void *context) -> DWORD {
            Sweep &sweep = *static_cast<Sweep *>(context);
            sweep_abandoned_directories(sweep.folder.c_str(), sweep.stop);
            return 0;
        },
        &sweep, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Gone in the first attempt: from here on the deletion waits for the held file.
    for (int waited = 0; (exists(abandoned) || exists(abandoned + L".old\\data")) && waited < 30000;
         waited += 10) {
        Sleep(10);
    }
    EXPECT_FALSE(exists(abandoned + L".old\\data"));
    sweep.stop.store(true);
    CloseHandle(held);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(exists(abandoned + L".old"));

    std::atomic<bool> keep_going{false};
    sweep_abandoned_directories(scratch.c_str(), keep_going);
    EXPECT_FALSE(exists(abandoned + L".old"));
}

} // namespace

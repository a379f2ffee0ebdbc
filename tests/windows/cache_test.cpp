/*
 * Tests the cache of unpacked files against real directories. A record built here names the build
 * an entry belongs to and lists its files with their sizes; set_cache_source hands it over, and
 * locate_cache_entry then settles the entry's place. From there a test either asks use_cache_entry
 * for an intact entry, or takes the path of a first start: prepare_cache_sibling, files written as
 * the unpacking would, complete_cache_sibling. The sweep is judged by which directories are left
 * afterwards. What protects a directory in use is an open handle, which makes renaming it fail.
 */
#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "support/windows/program.hpp"
#include "test_support.h"

namespace {

// The first 16 of the 64 digits name the entry's directory; the record holds them all. The other
// identity starts with different digits, so its build belongs in a different directory of the same
// folder.
const std::wstring identity = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::wstring other_identity =
    L"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// data's files on both sides of its subfolder's, as the payload's order may have them.
const std::vector<Entry> files = {
    {L"main.dll", "main library"},
    {L"data\\a.txt", "alpha"},
    {L"data\\sub\\empty", ""},
    {L"data\\z.txt", "zeta"},
};

// Writes each unit low byte first and ends the text with a two-byte null, so an empty text is just
// two zero bytes.
void append_text(std::string &out, const std::wstring &text) {
    for (wchar_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    out.append(2, '\0');
}

// A record as onefile-pack builds it; the first format had neither company nor product.
std::string make_record(const std::wstring &id, const std::wstring &cache_template,
                        const std::wstring &company = L"Quarbel",
                        const std::wstring &product = L"Tarvolinde", bool first_format = false,
                        const std::vector<Entry> &entries = files) {
    std::string record = first_format ? "JQXR" : "JQXC";
    append_text(record, id);
    // The identity has a fixed length of 64 units and stands without a terminator, so the null
    // that append_text added is taken off again. The texts after it vary in length and keep
    // theirs.
    record.resize(record.size() - 2);
    if (!first_format) {
        append_text(record, company);
        append_text(record, product);
    }
    append_text(record, cache_template);
    for (const Entry &entry : entries) {
        append_text(record, entry.name);
        for (int i = 0; i < 8; i++) {
            // The size takes eight bytes, lowest first: the 12 bytes of "main library" give 0C and
            // seven zeros. The cast to 64 bits keeps the shifts up to 56 defined where size_t has
            // only 32.
            record.push_back(
                static_cast<char>(static_cast<uint64_t>(entry.content.size()) >> (8 * i)));
        }
    }
    // An empty name ends the list of files.
    record.append(2, '\0');
    return record;
}

// Makes the missing parent folders first, since opening a stream creates only the file. Binary
// mode keeps line-feed bytes in a record from being expanded.
void write_bytes(const std::wstring &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes;
}

// Lays out a finished entry, its record last. With an empty record the file is still created, so
// tests that imitate a fresh unpacking delete it afterwards.
void write_entry(const std::wstring &directory, const std::string &record,
                 const std::vector<Entry> &entries = files) {
    for (const Entry &entry : entries) {
        write_bytes(directory + L"\\" + entry.name, entry.content);
    }
    write_bytes(directory + L"\\.onefile-complete", record);
}

// Opens the directory without sharing delete access, so that renaming or deleting it fails until
// the handle is closed. Windows opens a directory this way only with the backup-semantics flag.
HANDLE hold(const std::wstring &directory) {
    return CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::vector<std::wstring> names_in(const std::wstring &directory) {
    std::vector<std::wstring> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().wstring());
    }
    // Directory iteration has no promised order, so callers can compare with a sorted list. Only
    // the top level is listed.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a folder of its own and a cache already pointed at it, with nothing written
// there yet. The record is a member, so its bytes stay in place after SetUp; a test that assigns a
// new one passes it to set_cache_source again, as the assignment may move them.
class Cache : public testing::Test {
  protected:
    void SetUp() override {
        scratch = make_scratch_directory();
        folder = scratch + L"\\Tarvolinde";
        entry = folder + L"\\0123456789abcdef";
        // The sibling is the entry's path, a dot and the run name given to locate_cache_entry.
        // Standing beside the entry in one folder, it can be renamed into place.
        sibling = entry + L".onefile_7_000000_AAAAAAAAAAA";
        // The template's {PRODUCT} is replaced by the record's product, Tarvolinde, which gives
        // the folder above.
        record = make_record(identity, scratch + L"\\{PRODUCT}");
        set_cache_source(reinterpret_cast<const unsigned char *>(record.data()), record.size());
        ASSERT_TRUE(locate_cache_entry(L"onefile_7_000000_AAAAAAAAAAA"));
    }
    void TearDown() override {
        remove_tree(scratch);
    }
    std::wstring scratch, folder, entry, sibling;
    std::string record;
};

TEST_F(Cache, IntactEntryIsUsedAndHeld) {
    write_entry(entry, record);
    const wchar_t *used = use_cache_entry();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(std::wstring(used), entry);
    EXPECT_EQ(std::wstring(cache_main_library_path(used)), entry + L"\\main.dll");
    // Held: a rename of the directory fails until the process ends.
    EXPECT_FALSE(MoveFileExW(entry.c_str(), (entry + L".moved").c_str(), 0));
    // This error shows that an open handle refused the rename, not a wrong path or missing rights.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(Cache, EveryDamageTheCheckLooksForMakesTheEntryUnusable) {
    struct Damage {
        const char *what;
        std::function<void(const std::wstring &)> apply;
    };
    // Each case breaks one thing in an otherwise intact entry. Sizes are compared in both
    // directions: "alp" has 3 bytes where the record says 5, and "main library!" has 13 where it
    // says 12.
    const Damage damages[] = {
        {"no record",
         [](const std::wstring &d) { DeleteFileW((d + L"\\.onefile-complete").c_str()); }},
        {"record of another build",
         [&](const std::wstring &d) {
             write_bytes(d + L"\\.onefile-complete", make_record(other_identity, L"{TEMP}"));
         }},
        {"record cut short",
         [&](const std::wstring &d) {
             // Only the last byte of the closing null goes, so every name and size can still be
             // read: the record must match to its very end.
             write_bytes(d + L"\\.onefile-complete", record.substr(0, record.size() - 1));
         }},
        {"record with a byte more",
         [&](const std::wstring &d) { write_bytes(d + L"\\.onefile-complete", record + "x"); }},
        {"file missing",
         [](const std::wstring &d) { DeleteFileW((d + L"\\data\\a.txt").c_str()); }},
        {"file missing behind a subfolder's",
         [](const std::wstring &d) { DeleteFileW((d + L"\\data\\z.txt").c_str()); }},
        {"folder missing", [](const std::wstring &d) { remove_tree(d + L"\\data\\sub"); }},
        {"file at the top missing",
         [](const std::wstring &d) { DeleteFileW((d + L"\\main.dll").c_str()); }},
        {"file truncated", [](const std::wstring &d) { write_bytes(d + L"\\data\\a.txt", "alp"); }},
        {"file grown",
         [](const std::wstring &d) { write_bytes(d + L"\\main.dll", "main library!"); }},
        {"empty file became a folder",
         [](const std::wstring &d) {
             // The recorded size is 0, so a comparison of sizes alone might take the folder for
             // the file.
             DeleteFileW((d + L"\\data\\sub\\empty").c_str());
             CreateDirectoryW((d + L"\\data\\sub\\empty").c_str(), nullptr);
         }},
        {"no entry at all", [](const std::wstring &d) { remove_tree(d); }},
    };
    // The entry is built anew each time, so one case's damage cannot hide that the next goes
    // unnoticed.
    for (const Damage &damage : damages) {
        remove_tree(entry);
        write_entry(entry, record);
        damage.apply(entry);
        EXPECT_EQ(use_cache_entry(), nullptr) << damage.what;
    }
    // What the check does not look at: the bytes of a file of the right size, and what the
    // application adds beside its files.
    remove_tree(entry);
    write_entry(entry, record);
    // Five bytes again, as the record says for "alpha".
    write_bytes(entry + L"\\data\\a.txt", "ALPHA");
    write_bytes(entry + L"\\data\\sub\\added.log", "written by the application");
    write_bytes(entry + L"\\settings\\added.ini", "");
    EXPECT_NE(use_cache_entry(), nullptr);
}

// The files are checked on several threads, each taking every so many in turn: a missing
// file is found wherever it stands in the record, also well beyond the number of threads.
TEST_F(Cache, MissingFileIsFoundAtEveryPlaceInTheRecord) {
    std::vector<Entry> many;
    // File i holds i bytes, from 0 to 18. As no two sizes agree, a check that paired a file with
    // another's size would already fail on the intact entry below.
    for (int i = 0; i < 19; i++) {
        many.push_back({L"f\\" + std::to_wstring(i) + L".bin", std::string(i, 'x')});
    }
    record =
        make_record(identity, scratch + L"\\{PRODUCT}", L"Quarbel", L"Tarvolinde", false, many);
    set_cache_source(reinterpret_cast<const unsigned char *>(record.data()), record.size());
    ASSERT_TRUE(locate_cache_entry(L"onefile_7_000000_AAAAAAAAAAA"));
    remove_tree(entry);
    write_entry(entry, record, many);
    ASSERT_NE(use_cache_entry(), nullptr);
    // The successful check left the directory held; remove_tree could not delete it in the loop
    // while that handle is open.
    release_cache_directory();
    for (const Entry &missing : many) {
        remove_tree(entry);
        write_entry(entry, record, many);
        DeleteFileW((entry + L"\\" + missing.name).c_str());
        EXPECT_EQ(use_cache_entry(), nullptr)
            << std::string(missing.name.begin(), missing.name.end());
    }
}

// The entry the environment names is checked while the shell loads; what that finds counts only
// where the shell names the same folder (the user may have moved it since the session began).
TEST_F(Cache, EntryTheEnvironmentNamesCountsOnlyWhereTheShellNamesItToo) {
    wchar_t local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local),
              S_OK);
    // This folder lies in the user's real local application data, outside the scratch directory.
    // The process ID keeps runs at the same time apart, and the test has to remove the folder
    // itself, as TearDown does not reach it.
    const std::wstring shell_root =
        std::wstring(local) + L"\\onefile-guess-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring shell_entry = shell_root + L"\\Tarvolinde\\0123456789abcdef";
    const std::wstring guessed_root = scratch + L"\\guessed";
    const std::wstring guessed_entry = guessed_root + L"\\onefile-guess-" +
                                       std::to_wstring(GetCurrentProcessId()) +
                                       L"\\Tarvolinde\\0123456789abcdef";
    // Stays empty when the variable is unset or does not fit; the restore at the end then deletes
    // the variable.
    const std::wstring saved_local = [] {
        wchar_t value[MAX_PATH];
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH);
        return std::wstring(value, length < MAX_PATH ? length : 0);
    }();
    record = make_record(identity, L"{CACHE_DIR}\\onefile-guess-" +
                                       std::to_wstring(GetCurrentProcessId()) + L"\\{PRODUCT}");
    set_cache_source(reinterpret_cast<const unsigned char *>(record.data()), record.size());
    // From here the environment and the shell disagree about the folder. The variable has to
    // change before locate_cache_entry is called again, because SetUp's call ran with the old
    // value.
    SetEnvironmentVariableW(L"LOCALAPPDATA", guessed_root.c_str());
    write_entry(guessed_entry, record);

    // Only the guessed folder holds an entry: it is not used, nor left held.
    ASSERT_TRUE(locate_cache_entry(L"onefile_7_000000_AAAAAAAAAAA"));
    EXPECT_EQ(use_cache_entry(), nullptr);
    // The rename works only if the check of the guessed entry closed its handle. The next line
    // moves the entry back, as the following step needs the guess intact.
    EXPECT_TRUE(MoveFileExW(guessed_entry.c_str(), (guessed_entry + L".moved").c_str(), 0));
    MoveFileExW((guessed_entry + L".moved").c_str(), guessed_entry.c_str(), 0);

    // The shell's folder holds a damaged one beside the intact guess: damage is what counts.
    write_entry(shell_entry, record);
    DeleteFileW((shell_entry + L"\\data\\z.txt").c_str());
    ASSERT_TRUE(locate_cache_entry(L"onefile_7_000000_AAAAAAAAAAA"));
    EXPECT_EQ(use_cache_entry(), nullptr);

    // Both agree once the environment names the shell's folder: the entry is used and held.
    write_entry(shell_entry, record);
    // write_entry has just put the missing z.txt back, so the shell's entry is whole, and both
    // names now lead to it.
    SetEnvironmentVariableW(L"LOCALAPPDATA", local);
    ASSERT_TRUE(locate_cache_entry(L"onefile_7_000000_AAAAAAAAAAA"));
    const wchar_t *used = use_cache_entry();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(std::wstring(used), shell_entry);
    EXPECT_FALSE(MoveFileExW(shell_entry.c_str(), (shell_entry + L".moved").c_str(), 0));
    // The entry must be let go before remove_tree can delete its folder.
    release_cache_directory();
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_local.empty() ? nullptr : saved_local.c_str());
    remove_tree(shell_root);
}

TEST_F(Cache, FirstStartMovesItsSiblingIntoPlace) {
    const wchar_t *prepared = prepare_cache_sibling();
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(std::wstring(prepared), sibling);
    // Checked and removed again: the unpacking makes it, exclusively.
    EXPECT_FALSE(is_directory(sibling));
    write_entry(sibling, "");
    // What remains is the state after unpacking: the files without a record.
    // complete_cache_sibling has to supply the record, which is checked below.
    DeleteFileW((sibling + L"\\.onefile-complete").c_str());
    const wchar_t *directory = complete_cache_sibling();
    EXPECT_EQ(std::wstring(directory), entry);
    EXPECT_EQ(read_file(entry + L"\\.onefile-complete"), record);
    // One name left means that the sibling was renamed, not copied.
    EXPECT_EQ(names_in(folder), std::vector<std::wstring>{L"0123456789abcdef"});
}

TEST_F(Cache, LoserOfTheRaceUsesTheWinnersEntry) {
    ASSERT_NE(prepare_cache_sibling(), nullptr);
    write_entry(sibling, "");
    DeleteFileW((sibling + L"\\.onefile-complete").c_str());
    // The winner's entry appears between this start's two calls, when the sibling is already under
    // way. The extra file marks it, so a replaced entry would show.
    write_entry(entry, record);
    write_bytes(entry + L"\\winner", "");
    EXPECT_EQ(std::wstring(complete_cache_sibling()), entry);
    EXPECT_EQ(read_file(entry + L"\\winner"), "");
    // The sibling waits for this start's sweep.
    EXPECT_TRUE(is_directory(sibling));
    // The sibling carries the name of this very run, whose process is alive, and still has to go
    // because the run uses the entry instead. The folder is read only after finish_cache_sweep.
    start_cache_sweep();
    finish_cache_sweep();
    EXPECT_EQ(names_in(folder), std::vector<std::wstring>{L"0123456789abcdef"});
}

TEST_F(Cache, DamagedEntryIsSwappedOutOrLeftWhileHeld) {
    // Without a holder, the damaged directory is renamed to the sibling's name with .old added and
    // the sibling takes its place. With one, that rename is refused, so this start runs from its
    // sibling and the entry stays as damaged as it was.
    for (bool held : {false, true}) {
        remove_tree(folder);
        write_entry(entry, record);
        DeleteFileW((entry + L"\\data\\a.txt").c_str());
        HANDLE holder = held ? hold(entry) : INVALID_HANDLE_VALUE;
        ASSERT_NE(prepare_cache_sibling(), nullptr);
        write_entry(sibling, "");
        DeleteFileW((sibling + L"\\.onefile-complete").c_str());
        const std::wstring directory = complete_cache_sibling();
        if (held) {
            EXPECT_EQ(directory, sibling);
            EXPECT_FALSE(std::filesystem::exists(entry + L"\\data\\a.txt"));
            // Closed before TearDown, which could not delete the entry otherwise.
            CloseHandle(holder);
        } else {
            EXPECT_EQ(directory, entry);
            EXPECT_EQ(read_file(entry + L"\\data\\a.txt"), "alpha");
            EXPECT_EQ(names_in(folder),
                      (std::vector<std::wstring>{L"0123456789abcdef",
                                                 sibling.substr(folder.size() + 1) + L".old"}));
        }
    }
}

// Every path below the folder must fit a path buffer: the longest here is a file named as the
// record in the sibling. A folder without room for it is no place for the cache.
TEST_F(Cache, FolderTooLongForItsPathsIsNotUsed) {
    const std::wstring run_name = L"onefile_7_000000_AAAAAAAAAAA";
    // Below the folder come a backslash, 16 digits, a dot and the 28 units of the run name, then a
    // backslash and the record's 17 units. That leaves 4095 - 46 - 1 - 17 = 4031 for the folder:
    // 4031 is accepted, 4032 is refused, and so is 4095, where the folder alone takes all the
    // room.
    const size_t fits = 4095 - (1 + 16 + 1 + 28) - 1 - wcslen(L".onefile-complete");
    for (size_t length : {fits, fits + 1, size_t{4095}}) {
        // One unit goes to the backslash, so the whole path comes to exactly the length under
        // test. The test never creates this folder.
        const std::wstring long_folder =
            scratch + L"\\" + std::wstring(length - scratch.size() - 1, L'x');
        const std::string long_record = make_record(identity, long_folder);
        set_cache_source(reinterpret_cast<const unsigned char *>(long_record.data()),
                         long_record.size());
        EXPECT_EQ(locate_cache_entry(run_name.c_str()), length == fits) << length;
    }
}

TEST_F(Cache, FolderThatTakesNoDirectoryIsRefused) {
    // A file has the folder's name, so no directory can be made below it.
    write_bytes(folder, "a file in the way");
    EXPECT_EQ(prepare_cache_sibling(), nullptr);
}

TEST_F(Cache, SweepRemovesEndedSiblingsAndOtherBuildsThatNobodyHolds) {
    write_entry(entry, record);
    // A live process of its own: this program again, suspended until the sweep is done.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces in one piece. The option would make the program list its
    // tests and end, should it ever be resumed.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION other = {};
    // Suspended, it runs none of its code, but its ID counts as a live process. The command line
    // is passed as a writable buffer because CreateProcessW may change it.
    ASSERT_TRUE(onefile_test::create_process(self, command.data(), FALSE, CREATE_SUSPENDED, nullptr,
                                             &startup, &other));
    const std::wstring sibling_form = folder + L"\\0123456789abcdef.onefile_";
    // The number after onefile_ is the ID of the process that made the sibling. The test relies on
    // no running process having the IDs from 4000000000 to 4000000002.
    const std::wstring ended = sibling_form + L"4000000000_000000_AAAAAAAAAAA";
    const std::wstring set_aside = sibling_form + L"4000000001_000000_AAAAAAAAAAA.old";
    const std::wstring live =
        sibling_form + std::to_wstring(other.dwProcessId) + L"_000000_AAAAAAAAAAA";
    // This process's ID in another start's name: an ended process whose ID came round again.
    const std::wstring reused =
        sibling_form + std::to_wstring(GetCurrentProcessId()) + L"_000000_BBBBBBBBBBB";
    // Its process has ended too, so only the open handle keeps it.
    const std::wstring held_sibling = sibling_form + L"4000000002_000000_AAAAAAAAAAA";
    const std::wstring old_build = folder + L"\\fedcba9876543210";
    const std::wstring held_build = folder + L"\\fedcba9876543211";
    const std::wstring no_record = folder + L"\\fedcba9876543212";
    // It gets the same record as the old build, so only its name, which is not 16 hex digits, can
    // save it.
    const std::wstring not_ours = folder + L"\\settings";
    // A folder that several products share: only this product's own older builds go.
    struct Neighbour {
        std::wstring name;
        std::string record;
    } neighbours[] = {
        {L"fedcba9876543213", make_record(other_identity, L"{TEMP}", L"Quarbel", L"Beta")},
        {L"fedcba9876543214", make_record(other_identity, L"{TEMP}", L"Other", L"Tarvolinde")},
        {L"fedcba9876543215", make_record(other_identity, L"{TEMP}", L"Quarbel", L"Tarvolinde2")},
        {L"fedcba9876543216", make_record(other_identity, L"{TEMP}", L"Quarbel", L"Tarvolind")},
        {L"fedcba9876543217", make_record(other_identity, L"{TEMP}", L"", L"", true)},
        {L"fedcba9876543218", make_record(other_identity, L"{TEMP}").substr(0, 140)},
    };
    // Each name looks like a build's, so the record must decide. Company and product both have to
    // match in full: Tarvolinde2 and Tarvolind differ by one letter. The first format names
    // neither, and the record cut to 140 bytes ends four letters into the company, after 4 bytes
    // of tag and 128 of identity.
    for (const Neighbour &neighbour : neighbours) {
        write_entry(folder + L"\\" + neighbour.name, neighbour.record);
    }
    for (const std::wstring &directory : {ended, set_aside, live, reused, held_sibling}) {
        write_entry(directory, "");
    }
    for (const std::wstring &directory : {old_build, held_build, not_ours}) {
        write_entry(directory, make_record(other_identity, L"{TEMP}"));
    }
    write_entry(no_record, "");
    DeleteFileW((no_record + L"\\.onefile-complete").c_str());
    HANDLE holders[] = {hold(held_build), hold(held_sibling)};
    start_cache_sweep();
    finish_cache_sweep();
    // The handles had to outlast the sweep to protect their directories, and have to go before
    // TearDown deletes the folder.
    for (HANDLE holder : holders) {
        CloseHandle(holder);
    }
    // A suspended process would never end by itself.
    TerminateProcess(other.hProcess, 0);
    CloseHandle(other.hThread);
    CloseHandle(other.hProcess);
    // Missing from this list, and so expected to be gone, are the ended sibling, the one set
    // aside, the one with the reused ID and the old build.
    std::vector<std::wstring> kept = {L"0123456789abcdef",
                                      held_sibling.substr(folder.size() + 1),
                                      live.substr(folder.size() + 1),
                                      L"fedcba9876543211",
                                      L"fedcba9876543212",
                                      L"settings"};
    for (const Neighbour &neighbour : neighbours) {
        kept.push_back(neighbour.name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(folder), kept);
}

} // namespace

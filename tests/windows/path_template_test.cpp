/*
 * Checks how a path template such as {TEMP}\x becomes a path: which value a placeholder gives,
 * what a bad field or a full buffer does, and which values are kept for later expansions. The
 * tests call the expansion through a helper that returns its success flag with the text, and
 * compare the text with what Windows itself reports. Values drawn for a run live in environment
 * variables of the process, so the fixture clears them before a test, and the tests read them back
 * to see what was stored. Cases that must abort run in the child process of EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

#include <set>
#include <string>

#include <onefile/run_names.h>

#include "cleanup/cleanup.h"
#include "paths/paths.h"
#include "test_support.h"

namespace {

// Exit predicate for EXPECT_EXIT. An abort can end the process with a fail-fast status or with the
// C runtime's exit code 3, so both count. The status has its top bit set and arrives as a negative
// int, hence the cast before the comparison.
bool ended_by_abort(int code) {
    return static_cast<unsigned>(code) == 0xC0000409u || code == 3;
}

std::wstring without_trailing_backslashes(std::wstring path) {
    while (!path.empty() && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

// GetTempPathW ends its result with a backslash, while {TEMP} expands without one, so the expected
// value is trimmed before it is compared.
std::wstring temp_folder() {
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    return without_trailing_backslashes(path);
}

std::wstring shell_folder(int folder) {
    wchar_t path[MAX_PATH];
    SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
    return without_trailing_backslashes(path);
}

// Returns an empty string both for a variable that is not set and for one set to nothing; callers
// cannot tell the two apart. The buffer has room for the longest value Windows allows, so the
// returned length is the count of units without the terminator.
std::wstring env(const wchar_t *name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length == 0 ? std::wstring() : std::wstring(value, length);
}

// The text ends at the first terminator in the output buffer. It is filled in on failure too,
// because the tests also fix what a failed expansion leaves behind.
struct Expansion {
    bool ok;
    std::wstring text;
};

// The capacity counts units including the terminator. The buffer starts full of # rather than
// zeros, so an expansion that forgets its terminator shows up as stray # units in the text instead
// of passing by luck.
Expansion expand(const std::wstring &path_template, size_t capacity = wide_path_capacity) {
    std::wstring output(capacity, L'#');
    const bool ok = expand_path_template(output.data(), path_template.c_str(), capacity);
    return {ok, output.c_str()};
}

class PathTemplate : public testing::Test {
  protected:
    // An expansion prefers a stored value to a new one, so a value left by an earlier test in the
    // same process would decide the result of the next. Passing nullptr deletes the variable.
    void SetUp() override {
        for (const wchar_t *name :
             {L"" ONEFILE_ENV_PARENT, L"" ONEFILE_ENV_RANDOM, L"" ONEFILE_ENV_TIME_US,
              L"" ONEFILE_ENV_START, L"" ONEFILE_ENV_TEMP}) {
            SetEnvironmentVariableW(name, nullptr);
        }
    }
};

TEST_F(PathTemplate, PlaceholdersGiveTheirValues) {
    const std::wstring program = __wargv[0];
    const std::wstring program_base = program.substr(0, program.size() - 4);
    const std::wstring program_dir = program.substr(0, program.rfind(L'\\'));
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    // Placeholder names match in any case. The last rows fix the brace rules: an unclosed field is
    // dropped without failing, so x{TEMP gives x; a second opening brace starts the field again,
    // so {ab{COMPANY} gives the company alone; a closing brace with no opening one is plain text.
    const struct {
        const wchar_t *path_template;
        std::wstring expected;
    } cases[] = {
        {L"{TEMP}", temp_folder()},
        {L"{temp}", temp_folder()},
        {L"{Temp}\\x", temp_folder() + L"\\x"},
        {L"{PROGRAM}", program},
        {L"{PROGRAM_BASE}", program_base},
        {L"{program_dir}", program_dir},
        {L"{PID}", pid},
        {L"{HOME}", shell_folder(CSIDL_PROFILE)},
        {L"{CACHE_DIR}", shell_folder(CSIDL_LOCAL_APPDATA)},
        {L"{COMPANY}-{PRODUCT}", L"Quarbel-Tarvolinde"},
        {L"{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}", L"1.2.3.4|1.2.3.4|1.2.3.4"},
        {L"plain text", L"plain text"},
        {L"x{TEMP", L"x"},
        {L"{ab{COMPANY}", L"Quarbel"},
        {L"a}b", L"a}b"},
    };
    // The expected {PROGRAM_BASE} was made by cutting four units off the end, which is right only
    // if those units are .exe in some case.
    ASSERT_EQ(_wcsicmp(program.c_str() + program.size() - 4, L".exe"), 0);
    for (const auto &c : cases) {
        const Expansion result = expand(c.path_template);
        EXPECT_TRUE(result.ok) << testing::PrintToString(std::wstring(c.path_template));
        EXPECT_EQ(result.text, c.expected) << testing::PrintToString(std::wstring(c.path_template));
    }
}

// A guess takes the user's folders from the environment, with no shell to ask; every other
// placeholder as the expansion gives it. Without the variable there is no guess.
TEST_F(PathTemplate, GuessTakesTheUsersFoldersFromTheEnvironment) {
    const std::wstring saved_local = env(L"LOCALAPPDATA");
    const std::wstring saved_profile = env(L"USERPROFILE");
    const struct {
        const wchar_t *local, *profile, *path_template;
        bool ok;
        std::wstring expected;
    } cases[] = {
        {L"C:\\Guess\\Local", L"C:\\Guess", L"{CACHE_DIR}\\{PRODUCT}", true,
         L"C:\\Guess\\Local\\Tarvolinde"},
        {L"C:\\Guess\\Local\\\\", L"C:\\Guess", L"{CACHE_DIR}", true, L"C:\\Guess\\Local"},
        {L"C:\\Guess\\Local", L"C:\\Guess", L"{HOME}\\{COMPANY}", true, L"C:\\Guess\\Quarbel"},
        {L"C:\\Guess\\Local", L"C:\\Guess", L"{TEMP}", true, temp_folder()},
        {nullptr, L"C:\\Guess", L"x\\{CACHE_DIR}", false, L"x\\"},
        {L"C:\\Guess\\Local", nullptr, L"{HOME}", false, L""},
        {nullptr, nullptr, L"{COMPANY}", true, L"Quarbel"},
    };
    for (const auto &c : cases) {
        SetEnvironmentVariableW(L"LOCALAPPDATA", c.local);
        SetEnvironmentVariableW(L"USERPROFILE", c.profile);
        std::wstring output(wide_path_capacity, L'#');
        const bool ok = guess_path_template(output.data(), c.path_template, wide_path_capacity);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(std::wstring(c.path_template));
        EXPECT_EQ(std::wstring(output.c_str()), c.expected)
            << testing::PrintToString(std::wstring(c.path_template));
    }
    // The user's folders go back before the last check, which then sets LOCALAPPDATA alone to a
    // false path to show that expand does not take {CACHE_DIR} from it.
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_local.c_str());
    SetEnvironmentVariableW(L"USERPROFILE", saved_profile.c_str());
    // The expansion itself still asks the shell.
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Guess\\Local");
    EXPECT_EQ(expand(L"{CACHE_DIR}").text, shell_folder(CSIDL_LOCAL_APPDATA));
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_local.c_str());
}

// {CACHE_DIR} is read where the shell keeps the user's folder, without loading the shell: a
// folder the user moved is followed as the shell follows it, and without the setting the
// shell answers.
TEST_F(PathTemplate, CacheDirFollowsTheUsersFolderAsTheShellDoes) {
    const wchar_t *key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    const wchar_t *value = L"Local AppData";
    HKEY folders;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &folders),
              ERROR_SUCCESS);
    wchar_t saved[MAX_PATH];
    DWORD saved_size = sizeof saved;
    DWORD saved_type;
    // The value's type and byte size are kept with its data, so that it can be written back
    // exactly as it was, whether or not it held variables to expand.
    const bool had_value =
        RegQueryValueExW(folders, value, nullptr, &saved_type, reinterpret_cast<BYTE *>(saved),
                         &saved_size) == ERROR_SUCCESS;
    const std::wstring profile = shell_folder(CSIDL_PROFILE);
    // The folder is stored with %USERPROFILE% unexpanded, so the test passes only if the reader
    // expands variables in the setting as the shell does.
    const std::wstring moved = L"%USERPROFILE%\\Moved Local";
    // The shell answers only for a folder that exists.
    const std::wstring moved_path = profile + L"\\Moved Local";
    CreateDirectoryW(moved_path.c_str(), nullptr);
    // The registry takes a size in bytes, and a string's size includes its terminator, hence the
    // one unit added before the multiplication.
    RegSetValueExW(folders, value, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(moved.c_str()),
                   static_cast<DWORD>((moved.size() + 1) * sizeof(wchar_t)));
    // Results are only collected here and compared after the user's own setting is back, which
    // keeps the time short in which the real profile points elsewhere. Each expansion is paired
    // with a shell query under the same setting.
    const Expansion followed = expand(L"{CACHE_DIR}");
    const std::wstring shell_followed = shell_folder(CSIDL_LOCAL_APPDATA);
    RegDeleteValueW(folders, value);
    const Expansion unset = expand(L"{CACHE_DIR}");
    const std::wstring shell_unset = shell_folder(CSIDL_LOCAL_APPDATA);
    if (had_value) {
        RegSetValueExW(folders, value, 0, saved_type, reinterpret_cast<const BYTE *>(saved),
                       saved_size);
    }
    RegCloseKey(folders);
    RemoveDirectoryW(moved_path.c_str());
    EXPECT_TRUE(followed.ok);
    EXPECT_EQ(followed.text, profile + L"\\Moved Local");
    EXPECT_EQ(followed.text, shell_followed);
    EXPECT_TRUE(unset.ok);
    EXPECT_EQ(unset.text, shell_unset);
}

// A name must match whole and exactly: {TEMPX} is not {TEMP} with a rest, and the space in { TEMP}
// is not trimmed. The literal ab in front is already written when the field fails, so it stays in
// the output.
TEST_F(PathTemplate, UnknownAndEmptyFieldsFailAfterTheirLiterals) {
    for (const wchar_t *path_template : {L"ab{}", L"ab{NOPE}", L"ab{TEMPX}", L"ab{ TEMP}"}) {
        const Expansion result = expand(path_template);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, L"ab");
    }
}

// The base drops a final .exe in any case and nothing else, so .exe alone gives an empty base. The
// directory is cut at the last backslash only: C:/Apps/tool.exe has none, so the whole argument
// stands for its directory.
TEST_F(PathTemplate, ProgramPartsFollowArgumentZero) {
    wchar_t *const original = __wargv[0];
    const struct {
        const wchar_t *argument;
        const wchar_t *base;
        const wchar_t *directory;
    } cases[] = {
        {L"C:\\Apps\\Tool.EXE", L"C:\\Apps\\Tool", L"C:\\Apps"},
        {L"tool", L"tool", L"tool"},
        {L"C:/Apps/tool.exe", L"C:/Apps/tool", L"C:/Apps/tool.exe"},
        {L".exe", L"", L".exe"},
    };
    for (const auto &c : cases) {
        // The expansion reads argument zero from the runtime's global array, so the test swaps the
        // pointer there. It must be put back afterwards, since other tests take the program's path
        // from the same place.
        __wargv[0] = const_cast<wchar_t *>(c.argument);
        EXPECT_EQ(expand(L"{PROGRAM}").text, c.argument);
        EXPECT_EQ(expand(L"{PROGRAM_BASE}").text, c.base);
        EXPECT_EQ(expand(L"<{PROGRAM_DIR}>").text, std::wstring(L"<") + c.directory + L">");
    }
    __wargv[0] = original;
}

// The leading zeros of 0042 survive because the stored ID is copied as text and not parsed and
// printed again. An empty variable counts as none, and the process's own ID is used.
TEST_F(PathTemplate, ParentIdIsPlacedVerbatim) {
    SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, L"0042");
    EXPECT_EQ(expand(L"{PID}").text, L"0042");
    SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, L"");
    EXPECT_EQ(expand(L"{PID}").text, std::to_wstring(GetCurrentProcessId()));
}

TEST_F(PathTemplate, ParentIdWithANonDigitAborts) {
    // The variable is set inside the statement, so the bad ID exists in the child process alone
    // and cannot reach later tests.
    EXPECT_EXIT(
        {
            SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, L"12a");
            expand(L"{PID}");
        },
        ended_by_abort, "");
}

TEST_F(PathTemplate, TemporaryFolderAtADriveRootLosesItsBackslash) {
    // GetTempPathW looks at TMP before TEMP, so both are set to keep the machine's own values out
    // of the result.
    SetEnvironmentVariableW(L"TMP", L"C:\\");
    SetEnvironmentVariableW(L"TEMP", L"C:\\");
    EXPECT_EQ(expand(L"{TEMP}\\onefile").text, L"C:\\onefile");
}

// A relaunch expands {TEMP} after the application may have changed directory: it must find
// the folder the first expansion found.
TEST_F(PathTemplate, RelativeTemporaryFolderIsResolvedOnceAndStored) {
    wchar_t original[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, original);
    const std::wstring tmp = env(L"TMP");
    const std::wstring temp = env(L"TEMP");
    SetEnvironmentVariableW(L"TMP", L"reltmp");
    SetEnvironmentVariableW(L"TEMP", L"reltmp");
    SetCurrentDirectoryW(L"C:\\");
    const Expansion first = expand(L"{TEMP}\\x");
    SetCurrentDirectoryW(L"C:\\windows");
    const Expansion again = expand(L"{TEMP}\\x");
    SetCurrentDirectoryW(original);
    SetEnvironmentVariableW(L"TMP", tmp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, L"C:\\reltmp\\x");
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(env(L"" ONEFILE_ENV_TEMP), L"C:\\reltmp");
}

// Of the 6 units, ab takes two and the terminator one, which leaves three for the folder. Unlike
// the other placeholder values, a temporary folder that is too long makes the expansion return
// false instead of aborting.
TEST_F(PathTemplate, TemporaryFolderThatDoesNotFitFailsTheExpansion) {
    const Expansion result = expand(L"ab{TEMP}\\x", 6);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, L"ab");
}

// Each run draws afresh: values of the alphabet, of the name form's length, and no two alike.
TEST_F(PathTemplate, RandomDrawsAreDistinctValuesOfTheAlphabet) {
    const std::wstring alphabet = L"" ONEFILE_RANDOM_ALPHABET;
    std::set<std::wstring> drawn;
    for (int draw = 0; draw < 200; draw++) {
        // Without this the second round would get the stored value of the first, and the set would
        // refuse it as a duplicate.
        SetEnvironmentVariableW(L"" ONEFILE_ENV_RANDOM, nullptr);
        const Expansion result = expand(L"{RANDOM}");
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.text.size(), onefile::run_random_units);
        EXPECT_EQ(result.text.find_first_not_of(alphabet), std::wstring::npos) << draw;
        EXPECT_EQ(env(L"" ONEFILE_ENV_RANDOM), result.text);
        EXPECT_TRUE(drawn.insert(result.text).second) << testing::PrintToString(result.text);
    }
}

TEST_F(PathTemplate, RunIdentityValuesAreDrawnOnceAndStored) {
    // {RANDOM} appears twice so that the check covers reuse within one template, while the second
    // expansion at the end covers reuse between calls.
    const Expansion first = expand(L"{RANDOM}_{RANDOM}_{TIME_US}_{TIME}");
    ASSERT_TRUE(first.ok);
    const std::wstring random = env(L"" ONEFILE_ENV_RANDOM);
    const std::wstring time_us = env(L"" ONEFILE_ENV_TIME_US);
    const std::wstring time = env(L"" ONEFILE_ENV_START);
    ASSERT_EQ(random.size(), onefile::run_random_units);
    EXPECT_EQ(random.find_first_not_of(L"" ONEFILE_RANDOM_ALPHABET), std::wstring::npos);
    ASSERT_EQ(time_us.size(), onefile::run_time_us_digits);
    EXPECT_EQ(time_us.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_GT(time.size(), 17u);
    EXPECT_EQ(time.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_EQ(first.text, random + L"_" + random + L"_" + time_us + L"_" + time);
    EXPECT_EQ(expand(L"{RANDOM}_{RANDOM}_{TIME_US}_{TIME}").text, first.text);
}

TEST_F(PathTemplate, StoredValuesArePlacedVerbatim) {
    // The value has 306 units, with a backslash and a braced field inside. It must come out
    // unchanged, which shows that stored values are neither checked for length or alphabet nor
    // expanded a second time.
    const std::wstring odd = L"a\\b{c}" + std::wstring(300, L'z');
    SetEnvironmentVariableW(L"" ONEFILE_ENV_RANDOM, odd.c_str());
    SetEnvironmentVariableW(L"" ONEFILE_ENV_TIME_US, L"12");
    SetEnvironmentVariableW(L"" ONEFILE_ENV_START, L"start");
    EXPECT_EQ(expand(L"{RANDOM}|{TIME_US}|{TIME}").text, odd + L"|12|start");
    EXPECT_EQ(env(L"" ONEFILE_ENV_RANDOM), odd);
}

// With a capacity of 16, fifteen units and the terminator fit. A sixteenth is not written: the
// text is cut to fifteen and the call returns false, so a cut literal can be told from a whole one
// by the flag alone.
TEST_F(PathTemplate, LiteralsStopAtTheCapacity) {
    const size_t capacity = 16;
    const Expansion fits = expand(std::wstring(capacity - 1, L'a'), capacity);
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.text, std::wstring(capacity - 1, L'a'));
    const Expansion too_long = expand(std::wstring(capacity, L'a'), capacity);
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.text, std::wstring(capacity - 1, L'a'));
}

TEST_F(PathTemplate, PlaceholderValueThatFillsTheBufferAborts) {
    // "Quarbel" has 7 units: it fits 8 with its terminator, and aborts in 7.
    EXPECT_EQ(expand(L"{COMPANY}", 8).text, L"Quarbel");
    EXPECT_EXIT(expand(L"{COMPANY}", 7), ended_by_abort, "");
}

// The launcher's own template gives a name of the form the clean-up deletes, in the temp
// folder, with the parent's ID and the stored values.
TEST_F(PathTemplate, UnpackTemplateGivesTheDirectoryForm) {
    // A stored parent ID replaces the process's own, so the prefix is known in advance and the
    // test can tell which of the two the template used.
    SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, L"5120");
    const Expansion result = expand(L"" ONEFILE_UNPACK_TEMPLATE);
    ASSERT_TRUE(result.ok);
    const std::wstring prefix = temp_folder() + L"\\" ONEFILE_RUN_NAME_PREFIX L"5120_";
    ASSERT_EQ(result.text.substr(0, prefix.size()), prefix);
    // Behind the prefix come the time digits, one underscore and the random units; the 1 is that
    // underscore, whose place the next check fixes.
    EXPECT_EQ(result.text.size(),
              prefix.size() + onefile::run_time_us_digits + 1 + onefile::run_random_units);
    EXPECT_EQ(result.text[prefix.size() + onefile::run_time_us_digits], L'_');
    EXPECT_EQ(result.text,
              prefix + env(L"" ONEFILE_ENV_TIME_US) + L"_" + env(L"" ONEFILE_ENV_RANDOM));
    EXPECT_TRUE(is_unpack_directory_path(result.text.c_str()))
        << testing::PrintToString(result.text);
}

} // namespace

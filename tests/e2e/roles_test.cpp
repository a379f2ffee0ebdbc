// Role selection: only a live process of the same executable named exactly by
// QUELVO_ONEFILE_PARENT, running a per-run start of the same build, makes an instance the
// child; everything else starts a run of its own.

#include "support.h"

#include <onefile/run_names.h>

#include <gtest/gtest.h>

namespace e2e {
namespace {

// A run of its own: the instance unpacked into a directory named by its own ID, told its child
// so, and removed the directory again.
void expect_own_run(const Result &result, const Scratch &scratch) {
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.report;
    std::u16string pid = utf16(std::to_string(result.started_pid));
    EXPECT_EQ(app.environment[ONEFILE_ENV_PARENT], pid);
    std::u16string directory = parent_of(app.main_library);
    EXPECT_EQ(parent_of(directory), utf16(windows_path(scratch.temp)));
    EXPECT_EQ(directory.substr(directory.rfind(u'\\') + 1)
                  .rfind(u"" ONEFILE_RUN_NAME_PREFIX + pid + u"_", 0),
              0u)
        << utf8(directory);
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

struct ParentValue {
    const char *name;
    std::optional<std::u16string> value; // none: unset
};

const ParentValue parent_values[] = {
    {"Absent", std::nullopt},       {"Empty", u""},      {"NonNumeric", u"12ab"},
    {"OutOfRange", u"99999999999"}, {"Negative", u"-1"}, {"NoSuchProcess", u"2147483644"},
};

class ParentValueAtStart : public testing::TestWithParam<ParentValue> {};

TEST_P(ParentValueAtStart, GivesTheParentRole) {
    Scratch scratch = make_scratch();
    Request request = app_request("test_app", u"", scratch);
    request.environment.emplace_back(ONEFILE_ENV_PARENT, GetParam().value);
    expect_own_run(run_harness(request), scratch);
}

INSTANTIATE_TEST_SUITE_P(Roles, ParentValueAtStart, testing::ValuesIn(parent_values),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Roles, LiveProcessOfAnotherExecutableGivesTheParentRole) {
    Scratch scratch = make_scratch();
    Request request = app_request("test_app", u"", scratch);
    request.harness_pid_names.push_back(ONEFILE_ENV_PARENT);
    expect_own_run(run_harness(request), scratch);
}

TEST(Roles, EndedLauncherOfTheSameExecutableGivesTheParentRole) {
    Scratch scratch = make_scratch();
    Result first = run_harness(app_request("test_app", u"", scratch));
    ASSERT_EQ(first.exit_code, 0u) << first.report;
    Request request = app_request("test_app", u"", scratch);
    request.environment.emplace_back(ONEFILE_ENV_PARENT, utf16(std::to_string(first.started_pid)));
    expect_own_run(run_harness(request), scratch);
}

// The application starts the launcher executable again while its parent lives, with
// QUELVO_ONEFILE_PARENT as it inherited it or altered around the parent's live ID.
struct Relaunch {
    const char *name;
    std::u16string set_parent; // the command that alters the variable; empty: left as it is
    bool child_role;
};

const Relaunch relaunches[] = {
    {"Inherited", u"", true},
    {"TrailingBlank", u"\"@setenv=" ONEFILE_ENV_PARENT "=%" ONEFILE_ENV_PARENT "% \"", false},
    {"TrailingLetter", u"\"@setenv=" ONEFILE_ENV_PARENT "=%" ONEFILE_ENV_PARENT "%x\"", false},
    // Its low 32 bits name the live parent; only a parse that checks the range refuses it.
    {"OutOfRangeAliasOfTheParent", u"@setenv-wrapped-parent=" ONEFILE_ENV_PARENT, false},
};

class RelaunchFromTheApplication : public testing::TestWithParam<Relaunch> {};

TEST_P(RelaunchFromTheApplication, TakesTheRoleTheValueNames) {
    Scratch scratch = make_scratch();
    // The first instance deletes a packed file; an instance that unpacked again would bring
    // it back.
    Result result = run_harness(app_request("test_app",
                                            u"@delete=data\\a.txt " + GetParam().set_parent +
                                                u" \"@launch=@exists=data\\a.txt @exit=7\"",
                                            scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport first = parse_app_report(result.out);
    ASSERT_TRUE(first.complete) << result.report;
    ASSERT_EQ(first.first("launch-exit"), "0x00000007") << result.out;
    AppReport again = parse_app_report(decode_hex(first.first("launch-output").value_or("")));
    ASSERT_TRUE(again.complete) << result.out;

    if (GetParam().child_role) {
        EXPECT_EQ(again.main_library, first.main_library);
        EXPECT_EQ(again.first("missing"), "data\\a.txt");
        for (const char *name : {ONEFILE_ENV_PARENT, ONEFILE_ENV_TIME_US, ONEFILE_ENV_RANDOM,
                                 ONEFILE_ENV_DIRECTORY, ONEFILE_ENV_ORIGINAL_ARGV0}) {
            EXPECT_EQ(again.environment[name], first.environment[name]) << name;
        }
    } else {
        EXPECT_NE(parent_of(again.main_library), parent_of(first.main_library));
        EXPECT_EQ(again.first("exists"), "data\\a.txt");
        EXPECT_NE(again.environment[ONEFILE_ENV_PARENT], first.environment[ONEFILE_ENV_PARENT]);
    }
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Roles, RelaunchFromTheApplication, testing::ValuesIn(relaunches),
                         [](const auto &info) { return std::string(info.param.name); });

// A relative TEMP names another folder once the application has changed directory: the
// relaunch still finds the run's directory, because the parent resolved it once.
TEST(Roles, RelaunchAfterAChangeOfDirectoryWithARelativeTempFindsTheParent) {
    Scratch scratch = make_scratch();
    const fs::path elsewhere = scratch.root / "elsewhere";
    fs::create_directories(scratch.root / "reltmp");
    fs::create_directories(elsewhere);
    Request request = app_request("test_app",
                                  u"@delete=data\\a.txt @chdir=" + utf16(windows_path(elsewhere)) +
                                      u" \"@launch=@exists=data\\a.txt @exit=7\"",
                                  scratch);
    request.environment.emplace_back("TEMP", u"reltmp");
    request.environment.emplace_back("TMP", u"reltmp");
    request.directory = windows_path(scratch.root);
    Result result = run_harness(request);
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport first = parse_app_report(result.out);
    ASSERT_TRUE(first.first("chdir")) << result.out;
    ASSERT_EQ(first.first("launch-exit"), "0x00000007") << result.out;
    AppReport again = parse_app_report(decode_hex(first.first("launch-output").value_or("")));
    ASSERT_TRUE(again.complete) << result.out;
    EXPECT_EQ(parent_of(parent_of(first.main_library)),
              utf16(windows_path(scratch.root / "reltmp")));
    EXPECT_EQ(again.main_library, first.main_library);
    EXPECT_EQ(again.first("missing"), "data\\a.txt");
    EXPECT_TRUE(fs::is_empty(scratch.root / "reltmp"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Both instances compare their executables by final path with short directories, so any
// way of writing the same file's path finds the parent.
TEST(Roles, OtherFormsOfTheSamePathFindTheParent) {
    Scratch scratch = make_scratch();
    fs::path folder = scratch.root / "A Long Folder Name";
    fs::create_directories(folder);
    fs::path executable = folder / "app.exe";
    fs::copy_file(packed_app("test_app"), executable);
    fs::path link = scratch.root / "link.exe";
    fs::create_symlink(executable, link);
    for (const std::string &form :
         {std::string("upper"), std::string("short"), windows_path(link)}) {
        Request request;
        request.application = windows_path(executable);
        request.command = u"\"" + utf16(request.application) + u"\" @delete=data\\a.txt " +
                          u"\"@launch-path=" + utf16(form) + u"\" \"@launch=@exists=data\\a.txt\"";
        request.temp = scratch.temp;
        Result result = run_harness(request);
        ASSERT_EQ(result.exit_code, 0u) << result.report;
        AppReport first = parse_app_report(result.out);
        AppReport again = parse_app_report(decode_hex(first.first("launch-output").value_or("")));
        ASSERT_TRUE(again.complete) << form << "\n" << result.out;
        EXPECT_NE(decode_token(first.first("launch-path").value_or("")), first.module) << form;
        EXPECT_EQ(again.main_library, first.main_library) << form;
        EXPECT_EQ(again.first("missing"), "data\\a.txt") << form;
        EXPECT_TRUE(result.temp_after.empty()) << result.report;
    }
}

// An updater renames the running executable aside and puts a new build in its place; the
// application starts the executable again. The named parent's image path now leads to the new
// build, but the run is the old build's: the new build starts a run of its own.
TEST(Roles, RelaunchOfAnUpdatedExecutableRunsTheNewBuild) {
    Scratch scratch = make_scratch();
    fs::path executable = scratch.root / "app.exe";
    fs::copy_file(packed_app("test_app"), executable);
    Result result = run_harness(app_request_at(
        executable,
        u"\"@replace-executable=" + utf16(windows_path(packed_app("test_app_rebuilt"))) +
            u"\" \"@launch=@exists=rebuilt.txt\"",
        scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport first = parse_app_report(result.out);
    ASSERT_TRUE(first.complete) << result.report;
    ASSERT_TRUE(first.first("replaced").has_value()) << result.out;
    ASSERT_EQ(first.first("launch-exit"), "0x00000000") << result.out;
    AppReport again = parse_app_report(decode_hex(first.first("launch-output").value_or("")));
    ASSERT_TRUE(again.complete) << result.out;
    EXPECT_EQ(again.first("exists"), "rebuilt.txt") << result.out;
    EXPECT_NE(parent_of(again.main_library), parent_of(first.main_library));
    EXPECT_NE(again.environment[ONEFILE_ENV_PARENT], first.environment[ONEFILE_ENV_PARENT]);
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

} // namespace
} // namespace e2e

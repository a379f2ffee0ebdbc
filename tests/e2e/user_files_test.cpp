// The clean-up deletes the unpack directory and nothing else: trees past MAX_PATH, shipped or
// grown by the application, read-only files, a long temp folder, links planted from outside,
// with the current folder full of the user's files; and never while a program still runs from
// the directory.

#include "support.h"

#include <onefile/run_names.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace e2e {
namespace {

// The user's folder, the started program's current directory: their own files, and copies
// of the names the application's tree has, where a deletion gone relative would strike.
fs::path plant_user_files(const Scratch &scratch, const std::string &app) {
    const fs::path user = scratch.root / "user";
    fs::copy(app_source(app), user, fs::copy_options::recursive);
    for (int i = 0; i < 12; ++i) {
        write_file(user / ("document " + std::to_string(i) + ".txt"), "mine " + std::to_string(i));
    }
    write_file(user / "grown" / "file.txt", "not grown by the application");
    write_file(user / "read-only.txt", "read-only");
    fs::permissions(user / "read-only.txt", fs::perms::owner_write, fs::perm_options::remove);
    return user;
}

// A temp folder whose Windows path is exactly this long, below the scratch folder.
fs::path temp_of_length(const Scratch &scratch, size_t units) {
    const size_t base = windows_path(scratch.temp).size();
    if (units <= base + 1) {
        throw std::runtime_error("the scratch folder is too long for the temp folder asked for");
    }
    fs::path temp = scratch.temp / std::string(units - base - 1, 't');
    fs::create_directories(temp);
    return temp;
}

struct Case {
    const char *name;
    const char *app;
    const char16_t *commands;
    size_t temp_units; // 0: the scratch's own temp folder
    std::uint32_t exit_code;
};

const Case cases[] = {
    {"ShippedPathsPast260Units", "long_paths", u"@count @exit=3", 0, 3},
    {"TreeGrownToEightLevels", "test_app", u"@grow=8,40 @exit=4", 0, 4},
    {"TreeGrownToFortyLevels", "test_app", u"@grow=40,12 @exit=5", 0, 5},
    {"TempFolderOf215Units", "long_paths", u"@grow=8,40 @exit=6", 215, 6},
};

class UserFiles : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(UserFiles, SurviveAndNothingIsLeft) {
    const auto &[shape, interrupted] = GetParam();
    Scratch scratch = make_scratch();
    const fs::path user = plant_user_files(scratch, shape.app);
    const auto before = tree_contents(user);
    std::u16string commands = shape.commands;
    if (interrupted) {
        // Ends on Ctrl-C with the code it would have returned, as a command-line tool does.
        const std::string code = std::to_string(shape.exit_code);
        commands += u" @exit-on-event=" + std::u16string(code.begin(), code.end()) +
                    u" @say=ready @sleep=30000";
    }
    Request request = app_request(shape.app, commands, scratch);
    request.directory = windows_path(user);
    if (shape.temp_units != 0) {
        request.temp = temp_of_length(scratch, shape.temp_units);
    }
    if (interrupted) {
        request.event = 0;
        request.event_marker = "say ready";
    }
    Result result = run_harness(request);
    ASSERT_FALSE(result.timed_out) << result.report;

    AppReport app = parse_app_report(result.out);
    EXPECT_FALSE(app.first("grow-error")) << result.out;
    if (auto grown = app.first("grown")) {
        EXPECT_GT(std::stoul(grown->substr(grown->find(' ') + 1)), 260u) << *grown;
    }
    if (interrupted) {
        EXPECT_GE(result.event_ms, 0) << result.report;
        EXPECT_NE(result.out.find("exit-on-event 0"), std::string::npos) << result.out;
    }
    EXPECT_EQ(result.exit_code, shape.exit_code) << result.report;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
    EXPECT_TRUE(fs::is_empty(request.temp));
    EXPECT_EQ(tree_contents(user), before);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, UserFiles,
                         testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_CtrlC" : "");
                         });

// The unpack directory the run made below a temp folder, once it exists and is complete enough
// to hold data\a.txt.
fs::path wait_for_unpack_directory(const fs::path &temp) {
    for (int tries = 0; tries < 3000; ++tries) {
        for (const auto &entry : fs::directory_iterator(temp)) {
            if (entry.path().filename().string().rfind(ONEFILE_RUN_NAME_PREFIX, 0) == 0 &&
                fs::exists(entry.path() / "data" / "a.txt")) {
                return entry.path();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no unpack directory appeared");
}

// The number of files below a folder once it has stopped changing, or 0 when it never appears.
size_t settled_file_count(const fs::path &folder, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t last = 0;
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline && steady < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t now = fs::exists(folder) ? tree_contents(folder).size() : 0;
        steady = now != 0 && now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// Links planted from the host into the running application's tree, to the user's files beside
// it. Wine cannot make links from inside (junctions fail with error 50, CreateSymbolicLinkW makes
// nothing). A host link to a folder shows as a reparse point; a host link to a file shows as the
// file itself, and DeleteFileW would delete its target; a read-only file with a second hard link
// shares its attributes with the user's name for it. None of the user's files may change. In a
// tree of many files the links are checked while the other files are deleted beside them.
class LinksInTheTree : public testing::TestWithParam<const char *> {};

TEST_P(LinksInTheTree, ChangeNothingOfTheUsersFiles) {
    Scratch scratch = make_scratch();
    const fs::path target = scratch.root / "target";
    write_file(target / "t1.txt", "target one");
    write_file(target / "sub" / "t2.txt", "target two");
    fs::create_directories(target / "empty");
    write_file(scratch.root / "linked file.txt", "linked file");
    write_file(scratch.root / "read-only.txt", "read-only, hard-linked");
    fs::permissions(scratch.root / "read-only.txt", fs::perms::all, fs::perm_options::remove);
    fs::permissions(scratch.root / "read-only.txt", fs::perms::owner_read | fs::perms::group_read,
                    fs::perm_options::add);
    const auto before = tree_contents(target);
    const auto permissions = fs::status(scratch.root / "read-only.txt").permissions();

    Request request = app_request(GetParam(), u"@wait-for=planted,30000 @exit=7", scratch);
    auto running = std::async(std::launch::async, [&] { return run_harness(request); });
    const fs::path unpacked = wait_for_unpack_directory(scratch.temp);
    fs::create_directory_symlink(target, unpacked / "data" / "link");
    fs::create_directory_symlink(target / "empty", unpacked / "link to an empty folder");
    fs::create_symlink(scratch.root / "linked file.txt", unpacked / "data" / "file link.txt");
    fs::create_hard_link(scratch.root / "read-only.txt", unpacked / "hard link.txt");
    write_file(unpacked / "planted", "");
    Result result = running.get();

    EXPECT_EQ(result.exit_code, 7u) << result.report;
    EXPECT_TRUE(parse_app_report(result.out).first("found")) << result.out;
    EXPECT_EQ(tree_contents(target), before);
    EXPECT_EQ(read_file(scratch.root / "linked file.txt"), "linked file");
    EXPECT_EQ(read_file(scratch.root / "read-only.txt"), "read-only, hard-linked");
    EXPECT_EQ(fs::status(scratch.root / "read-only.txt").permissions(), permissions);
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    // The links stay (Wine opens a link's target whatever the flags ask), the read-only hard link
    // stays as it is, and the folders that hold them; every other file and folder of the
    // application is gone.
    std::vector<fs::path> kept;
    std::vector<fs::path> folders;
    for (const auto &entry : fs::recursive_directory_iterator(scratch.temp)) {
        if (entry.is_symlink() || (!entry.is_directory() && entry.hard_link_count() > 1)) {
            kept.push_back(entry.path());
        } else if (entry.is_directory()) {
            folders.push_back(entry.path());
        } else {
            ADD_FAILURE() << entry.path();
        }
    }
    EXPECT_EQ(kept.size(), 4u);
    for (const fs::path &folder : folders) {
        const std::string below = folder.string() + "/";
        EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const fs::path &path) {
            return path.string().rfind(below, 0) == 0;
        })) << folder;
    }
}

INSTANTIATE_TEST_SUITE_P(Cleanup, LinksInTheTree, testing::Values("test_app", "many_files"),
                         [](const auto &info) { return std::string(info.param); });

// An application starts the executable again, detached and without inherited handles, and
// returns at once: the new instance either holds the directory before the deletion begins, and
// the directory is left whole, or finds it being deleted and unpacks a run of its own. Either
// way it sees every file, which its copy of the tree it ran from shows.
TEST(Cleanup, InstanceStartedAsTheApplicationReturnsSeesEveryFile) {
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(app_source("many_files"))) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    // Each round in folders of its own: the instances of a round may still run when the next
    // begins.
    Scratch scratch = make_scratch();
    for (int round = 0; round < 4; ++round) {
        const fs::path after = scratch.root / ("after-" + std::to_string(round));
        Request request = app_request(
            "many_files", u"\"@spawn=@copy-to=" + utf16(windows_path(after)) + u"\" @exit=0",
            scratch);
        request.temp = scratch.root / ("temp-" + std::to_string(round));
        fs::create_directories(request.temp);
        Result result = run_harness(request);
        EXPECT_EQ(result.exit_code, 0u) << result.report;
        ASSERT_TRUE(parse_app_report(result.out).first("spawned")) << result.out;
        EXPECT_EQ(settled_file_count(after, std::chrono::milliseconds(60000)), files)
            << "round " << round;
    }
}

// A program the application starts with inherited handles holds the unpack directory: the
// parent leaves it, and the program goes on with every file. The same for an application that
// starts itself again and returns; the new instance even adds to the tree. The application
// returns only once the new instance has begun to grow the tree in the application's own
// unpack directory, so that the new instance found its parent alive and took the child role,
// however long its start took. Both wait until the parent has ended, so that they hold the
// directory through all of its attempts however long those take, then copy the tree they run
// from out: a copy with every file shows they kept it whole. Their report would reach the pipe
// too late on a loaded machine, so the copy is what is looked at.
struct Survivor {
    const char *name;
    const char16_t *commands;
    size_t files_added;
};

class ProgramThatOutlivesTheApplication : public testing::TestWithParam<Survivor> {};

TEST_P(ProgramThatOutlivesTheApplication, KeepsEveryFile) {
    Scratch scratch = make_scratch();
    const fs::path after = scratch.root / "after";
    const std::u16string survivor =
        std::u16string(GetParam().commands) + u" @copy-to=" + utf16(windows_path(after));
    Request request = app_request(
        "test_app", u"@count \"@spawn-inheriting=" + survivor + u"\" @wait-for=grown,30000 @exit=8",
        scratch);
    Result result = run_harness(request);
    EXPECT_EQ(result.exit_code, 8u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.first("spawned")) << result.out;
    EXPECT_TRUE(app.first("found")) << result.out;
    const auto own_files = app.first("files");
    ASSERT_TRUE(own_files) << result.out;

    // Left whole, for a later start to remove.
    EXPECT_EQ(unpack_directories(result.temp_after).size(), 1u) << result.report;
    EXPECT_EQ(settled_file_count(after, std::chrono::milliseconds(60000)),
              std::stoul(*own_files) + GetParam().files_added);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, ProgramThatOutlivesTheApplication,
                         testing::Values(Survivor{"Helper", u"@grow=1,1 @wait-parent=60000", 2},
                                         Survivor{"RestartedInstance",
                                                  u"@grow=40,12 @wait-parent=60000 @exit=9", 80}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e

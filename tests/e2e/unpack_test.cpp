// Unpacking as a whole run shows it: what lands in the unpack directory, where that directory
// is, and what a damaged payload blob gives.

#include "support.h"
#include "support/payload_blob.hpp"

#include <onefile/run_names.h>

#include "common/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>

namespace e2e {
namespace {

std::vector<std::string> compare_trees(const fs::path &source, const fs::path &copy) {
    std::vector<std::string> faults;
    for (const auto &entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        fs::path relative = fs::relative(entry.path(), source);
        if (!fs::is_regular_file(copy / relative)) {
            faults.push_back("missing: " + relative.string());
        } else if (read_file(copy / relative) != read_file(entry.path())) {
            faults.push_back("differs: " + relative.string());
        }
    }
    for (const auto &entry : fs::recursive_directory_iterator(copy)) {
        fs::path relative = fs::relative(entry.path(), copy);
        if (entry.is_regular_file() && !fs::is_regular_file(source / relative)) {
            faults.push_back("extra: " + relative.string());
        }
    }
    return faults;
}

TEST(Unpack, EveryFileArrivesByteForByte) {
    Scratch scratch = make_scratch();
    fs::path copy = scratch.root / "copy";
    Result result = run_harness(
        app_request("fixture", u"\"@copy-to=" + utf16(windows_path(copy)) + u"\"", scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.out;
    ASSERT_TRUE(app.first("copied")) << result.out;
    EXPECT_EQ(compare_trees(app_source("fixture"), copy), std::vector<std::string>{});
    EXPECT_EQ(unpack_directories(result.temp_after), std::vector<std::u16string>{});
}

// A signature appended by osslsigncode (the certificate table after the last section, the
// header's checksum and security directory set) keeps the executable whole for everyone.
TEST(Unpack, SignedExecutableVerifiesRunsAndIsReadBack) {
    fs::path exe = packed_app("signed");
    Ran verified = run_program({"/usr/bin/osslsigncode", "verify", "-CAfile",
                                signing_certificate().string(), "-in", exe.string()});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;

    Scratch scratch = make_scratch();
    fs::path copy = scratch.root / "copy";
    Result result = run_harness(
        app_request("signed", u"\"@copy-to=" + utf16(windows_path(copy)) + u"\"", scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.out;
    EXPECT_EQ(compare_trees(app_source("signed"), copy), std::vector<std::string>{});
    EXPECT_EQ(unpack_directories(result.temp_after), std::vector<std::u16string>{});

    Ran listed = run_program({ONEFILE_E2E_PACKER, "list", exe.string()});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("\nfiles: 3\n"), std::string::npos) << listed.out;
    fs::path extracted = scratch.root / "extracted";
    Ran extract =
        run_program({ONEFILE_E2E_PACKER, "extract", "--quiet", exe.string(), extracted.string()});
    EXPECT_EQ(extract.status, 0);
    EXPECT_EQ(compare_trees(app_source("signed"), extracted), std::vector<std::string>{});
}

// The resources onefile-pack writes, read back by Windows itself: the version block with the
// build's texts (non-ASCII ones too), the manifest and the icon.
TEST(Unpack, VersionBlockManifestAndIconAreWhatWindowsReads) {
    Scratch scratch = make_scratch();
    // A 1x1 32-bit icon: its directory, then a bitmap header, one pixel and its mask.
    std::string image(40 + 4 + 4, '\0');
    image[0] = 40, image[4] = 1, image[8] = 2, image[12] = 1, image[14] = 32;
    std::string icon("\0\0\1\0\1\0\1\1\0\0\1\0\x20\0", 14);
    icon += std::string("\x30\0\0\0\x16\0\0\0", 8) + image;
    write_file(scratch.root / "app.ico", icon);
    const fs::path exe = scratch.root / "versioned.exe";
    const std::string company = "Quarbel Grüße 😀";
    RunOptions options;
    options.capture_err = true;
    Ran packed = run_program({ONEFILE_E2E_PACKER, "pack", "--quiet", "--main", "run_code_test.dll",
                              "--company", company, "--product", "Tarvolinde", "--app-version",
                              "1.20.300.4000", "--icon", (scratch.root / "app.ico").string(),
                              "--output", exe.string(), app_source("signed").string()},
                             options);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::map<std::string, std::string> info = version_info(exe, scratch);
    EXPECT_NE(info["manifest"], "none");
    info.erase("manifest");
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"version-fixed", "0x00010014 0x012C0FA0 0x00010014 0x012C0FA0"},
                        {"version-CompanyName", company},
                        {"version-FileDescription", "Tarvolinde"},
                        {"version-FileVersion", "1.20.300.4000"},
                        {"version-ProductName", "Tarvolinde"},
                        {"version-ProductVersion", "1.20.300.4000"},
                        {"icon-group", "20"}, // the group's header and its one entry
                        {"icon", std::to_string(image.size())},
                    }));
}

TEST(Unpack, DirectoryIsNamedByPidTimeAndRandomBelowTemp) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("test_app", u"", scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.out;

    std::string directory = utf8(parent_of(app.main_library));
    std::string temp = windows_path(scratch.temp) + "\\";
    ASSERT_EQ(directory.rfind(temp, 0), 0u) << directory;
    std::smatch parts;
    std::string name = directory.substr(temp.size());
    ASSERT_TRUE(std::regex_match(name, parts,
                                 std::regex("onefile_([0-9]+)_([0-9]{6})_([A-Za-z0-9_-]{11})")))
        << name;
    EXPECT_EQ(parts[1], std::to_string(result.started_pid));
    EXPECT_EQ(utf16(parts[2]), app.environment[ONEFILE_ENV_TIME_US]);
    EXPECT_EQ(utf16(parts[3]), app.environment[ONEFILE_ENV_RANDOM]);
    EXPECT_EQ(utf16(parts[1]), app.environment[ONEFILE_ENV_PARENT]);
    EXPECT_EQ(utf8(app.main_library), directory + "\\run_code_test.dll");
    EXPECT_TRUE(result.temp_before.empty());
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// Values left in the environment by whoever started the launcher must not name the run.
TEST(Unpack, InheritedRunIdentityValuesAreDrawnAfresh) {
    Scratch scratch = make_scratch();
    Request request = app_request("test_app", u"", scratch);
    request.environment = {{ONEFILE_ENV_TIME_US, u"123456"},
                           {ONEFILE_ENV_RANDOM, u"AAAAAAAAAAA"},
                           {ONEFILE_ENV_START, u"1"}};
    Result result = run_harness(request);
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    EXPECT_NE(app.environment[ONEFILE_ENV_RANDOM], u"AAAAAAAAAAA");
    EXPECT_EQ(app.environment[ONEFILE_ENV_START], std::nullopt);
    std::u16string name = parent_of(app.main_library);
    name = name.substr(name.rfind(u'\\') + 1);
    EXPECT_EQ(name.find(u"AAAAAAAAAAA"), std::u16string::npos) << utf8(name);
}

TEST(Unpack, ExampleApplicationRunsWithItsPackedFiles) {
    Scratch scratch = make_scratch();
    Result result = run_harness(app_request("example", u"--colour heather \"two words\"", scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    fs::path source = app_source("example");
    for (const char *file :
         {"assets/banner.txt", "data/greeting.txt", "data/colours/palette.txt"}) {
        EXPECT_NE(result.out.find(read_file(source / file)), std::string::npos)
            << file << " is not in the output:\n"
            << result.out;
    }
    EXPECT_NE(result.out.find("[two words]"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

// The payload blob inside a packed executable: the magic, then a zstd frame.
size_t find_blob(const std::string &image) {
    const std::string start = test_support::blob_start();
    size_t at = image.find(start);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(image.find(start, at + 1), std::string::npos) << "the blob's start is ambiguous";
    return at;
}

// Offsets inside the frame, from its header (RFC 8878, 3.1.1.1).
struct FrameLayout {
    size_t descriptor;
    bool single_segment;
    bool checksum;
    size_t first_block;
};

FrameLayout frame_layout(const std::string &image, size_t blob) {
    FrameLayout layout;
    layout.descriptor = blob + 3 + 4;
    auto descriptor = static_cast<unsigned char>(image[layout.descriptor]);
    layout.single_segment = descriptor & 0x20;
    layout.checksum = descriptor & 0x04;
    static const size_t dictionary_sizes[] = {0, 1, 2, 4};
    static const size_t content_sizes[] = {0, 2, 4, 8};
    size_t content_size = content_sizes[descriptor >> 6];
    if (layout.single_segment && content_size == 0) {
        content_size = 1;
    }
    layout.first_block = layout.descriptor + 1 + (layout.single_segment ? 0 : 1) +
                         dictionary_sizes[descriptor & 3] + content_size;
    return layout;
}

// A block of the frame (RFC 8878, 3.1.1.2): where its 3-byte header lies, and its type.
struct Block {
    size_t header;
    unsigned type; // 0 raw, 1 run-length, 2 compressed
};

// Every block of the frame, in order, and where the last one ends.
std::vector<Block> frame_blocks(const std::string &image, size_t blob, size_t *end = nullptr) {
    std::vector<Block> blocks;
    size_t at = frame_layout(image, blob).first_block;
    for (;;) {
        std::uint32_t header = 0;
        std::memcpy(&header, image.data() + at, 3);
        bool last = header & 1;
        unsigned type = (header >> 1) & 3;
        blocks.push_back({at, type});
        at += 3 + (type == 1 ? 1 : header >> 3);
        if (last) {
            if (end != nullptr) {
                *end = at;
            }
            return blocks;
        }
    }
}

// Where the frame's blocks end: its content checksum, when it has one, comes next.
size_t end_of_blocks(const std::string &image, size_t blob) {
    size_t end = 0;
    frame_blocks(image, blob, &end);
    return end;
}

// The trailer holds its own offset from the blob's start, at a multiple of 8.
size_t find_trailer(const std::string &image, size_t blob) {
    for (size_t offset = 8; blob + offset + 8 <= image.size(); offset += 8) {
        std::uint64_t value = 0;
        std::memcpy(&value, image.data() + blob + offset, 8);
        if (value == offset) {
            return blob + offset;
        }
    }
    ADD_FAILURE() << "no trailer found";
    return 0;
}

struct Damage {
    const char *name;
    std::function<void(std::string &image, size_t blob)> apply;
    std::optional<std::string> message; // none: runs normally
    const char *app = "test_app";
};

const Damage damages[] = {
    {"WrongMagic", [](std::string &image, size_t blob) { image[blob] = 'K'; }, message_no_header},
    {"ReservedHeaderBit",
     [](std::string &image, size_t blob) { image[frame_layout(image, blob).descriptor] |= 0x08; },
     message_bad_data},
    {"ReservedBlockType",
     [](std::string &image, size_t blob) { image[frame_layout(image, blob).first_block] |= 0x06; },
     message_bad_data},
    {"ContentChecksumAltered",
     [](std::string &image, size_t blob) {
         ASSERT_TRUE(frame_layout(image, blob).checksum) << "packed without a checksum";
         image[end_of_blocks(image, blob)] ^= 0x5a;
     },
     message_bad_data},
    {"TrailerAltered",
     [](std::string &image, size_t blob) {
         image.replace(find_trailer(image, blob), 8, std::string(8, '\xff'));
     },
     std::nullopt},
    // A payload large enough that the writers are busy when the damage is found: in a block
    // header half-way, which the decoder refuses there; in the bytes of a stored block half-way,
    // which only the content checksum at the frame's end shows, once every file is written; and in
    // that checksum. Each is reported before the application runs, and nothing is left.
    {"BlockHeaderHalfWayOfManyFiles",
     [](std::string &image, size_t blob) {
         std::vector<Block> blocks = frame_blocks(image, blob);
         image[blocks[blocks.size() / 2].header] |= 0x06;
     },
     message_bad_data, "many_files"},
    {"StoredBytesHalfWayOfManyFiles",
     [](std::string &image, size_t blob) {
         std::vector<Block> blocks = frame_blocks(image, blob);
         for (size_t i = blocks.size() / 2; i < blocks.size(); ++i) {
             if (blocks[i].type == 0) {
                 image[blocks[i].header + 3 + 1000] ^= 0x5a;
                 return;
             }
         }
         FAIL() << "no stored block in the second half";
     },
     message_bad_data, "many_files"},
    {"ContentChecksumAlteredOfManyFiles",
     [](std::string &image, size_t blob) { image[end_of_blocks(image, blob)] ^= 0x5a; },
     message_bad_data, "many_files"},
};

class DamagedBlob : public testing::TestWithParam<Damage> {};

TEST_P(DamagedBlob, IsReportedOrIgnoredAsDesigned) {
    Scratch scratch = make_scratch();
    std::string image = read_file(packed_app(GetParam().app));
    size_t blob = find_blob(image);
    ASSERT_NE(blob, std::string::npos);
    ASSERT_NO_FATAL_FAILURE(GetParam().apply(image, blob));
    fs::path damaged = scratch.root / "damaged.exe";
    write_file(damaged, image);
    Request request;
    request.application = windows_path(damaged);
    request.command = u"\"" + utf16(request.application) + u"\" @exit=5";
    request.temp = scratch.temp;
    Result result = run_harness(request);
    if (GetParam().message) {
        EXPECT_EQ(result.exit_code, 2u) << result.report;
        EXPECT_TRUE(is_one_line(result.out, *GetParam().message)) << result.out;
        EXPECT_EQ(result.err, "");
        // Also after a checksum that fails at the end, when every file has been written.
        EXPECT_TRUE(result.temp_after.empty()) << result.report;
    } else {
        EXPECT_EQ(result.exit_code, 5u) << result.report;
        EXPECT_TRUE(parse_app_report(result.out).complete) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Unpack, DamagedBlob, testing::ValuesIn(damages),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e

// onefile-pack as a user runs it: pack, list and extract a generated
// application, reproducibility, damaged executables, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_order.hpp"
#include "image.hpp"
#include "inspect.hpp"
#include "pe.hpp"
#include "payload.hpp"
#include "utf.hpp"
#include "support.hpp"
#include "support/host/wine.hpp"
#include "support/payload_blob.hpp"
#include "support/startup_images.hpp"

namespace onefile::test {
namespace {

// Every argument list in these tests starts with this path. The Linux route runs it as it is; the
// Windows route drops element 0 and puts the Wine command line in its place, so one list serves
// both packers.
const std::string packer = ONEFILE_PACK_PATH;

// The path keeps its ".." instead of being normalised, which matches the "bin/../lib/onefile" form
// that LauncherImageIsLookedUpBesideTheTool expects in the packer's own message. The images are
// thus found from where the packer binary lies, not from the working directory.
fs::path launcher_images() {
    return fs::path(packer).parent_path() / ".." / "lib" / "onefile";
}

// onefile-pack.exe as a Windows user runs it, under Wine in the prefix of these tests (the
// WINEPREFIX they are started with): it and the launcher images in the sandbox, laid out as in
// the zip, and every path it is given below the sandbox, on drive Z:.
// Each test process stages its own copy: ctest runs them side by side, and a copy written over
// a program that Wine runs would change it under the run.
const fs::path &packer_under_wine() {
    // Declared before `staged` because the initialiser below reads it. The first call fixes where
    // the copy lies, so use_the_sandbox_for_test_folders() has to run before it: with TMPDIR still
    // elsewhere, the staged program would lie outside the sandbox and on_drive_z could not name
    // its files.
    static const TempDir staged_in_the_sandbox;
    // The lambda makes the copying part of a static's initialisation, so it happens once per
    // process, on the first call, and later calls return the same path. Tests that never reach
    // Wine never pay for it.
    static const fs::path staged = [] {
        const fs::path &root = staged_in_the_sandbox.path();
        fs::create_directories(root / "bin");
        fs::create_directories(root / "lib" / "onefile");
        // The bin and lib/onefile folders are siblings as in the build, because the tool looks for
        // its launcher images relative to its own location.
        fs::copy_file(ONEFILE_PACK_EXE_PATH, root / "bin" / "onefile-pack.exe");
        for (const char *image : {"launcher-windowed.exe", "launcher-console.exe"}) {
            fs::copy_file(launcher_images() / image, root / "lib" / "onefile" / image);
        }
        return root / "bin" / "onefile-pack.exe";
    }();
    return staged;
}

// A host path below the sandbox as onefile-pack.exe sees it, every other text as it is. The
// rest of the path stays as written (Windows takes '/' too), so messages end as on Linux.
std::string on_drive_z(const std::string &text) {
    // The prefix has to end at a path boundary. With a sandbox /tmp/s, "/tmp/s/app" becomes
    // "Z:/app" and "/tmp/s" becomes "Z:/", while "/tmp/s2/app" stays as it is. A path in the
    // middle of an argument, as in "--option=/tmp/s/x", is not translated, so tests that run under
    // Wine pass a path as an argument of its own.
    const std::string sandbox = test_support::sandbox().string();
    if (text.compare(0, sandbox.size(), sandbox) != 0 ||
        (text.size() > sandbox.size() && text[sandbox.size()] != '/')) {
        return text;
    }
    // The sandbox itself has an empty rest, and a bare "Z:" would mean the current folder on that
    // drive, so the root slash is added by hand.
    return "Z:" + (text.size() == sandbox.size() ? std::string("/") : text.substr(sandbox.size()));
}

// The packer a test runs: the Linux onefile-pack, or onefile-pack.exe under Wine. Arguments
// are written for the Linux one (argv[0] is `packer`, paths are host paths).
enum class PackerKind { linux_host, windows };

// Runs one command to its end and returns its status and output, the same for both packers, so a
// check can be written once. The arguments are translated for Windows, the environment is handed
// over as given.
Ran run_packer(PackerKind kind, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &environment = {}) {
    if (kind == PackerKind::linux_host) {
        return run(args, {}, environment);
    }
    std::vector<std::string> argv = test_support::wine_command(packer_under_wine());
    // Starts at 1 because element 0 is the Linux packer's path, which the Wine command line has
    // already replaced.
    for (size_t i = 1; i < args.size(); ++i) {
        argv.push_back(on_drive_z(args[i]));
    }
    return run(argv, {}, environment);
}

// Test folders of a Windows run lie in the sandbox; TempDir makes them below TMPDIR.
void use_the_sandbox_for_test_folders() {
    // This changes the environment of the test process itself, so it holds for each TempDir made
    // afterwards and for the programs started later. A test calls it before its first TempDir; a
    // folder made earlier would be out of reach through drive Z:.
    const fs::path folders = test_support::sandbox() / "tmp";
    fs::create_directories(folders);
    setenv("TMPDIR", folders.c_str(), 1);
}

// A check run against the Linux onefile-pack (Cli.NAME) and onefile-pack.exe (CliUnderWine.NAME).
#define TEST_WITH_BOTH_PACKERS(name, check)                                                        \
    TEST(Cli, name) {                                                                              \
        check(PackerKind::linux_host);                                                             \
    }                                                                                              \
    TEST(CliUnderWine, name) {                                                                     \
        use_the_sandbox_for_test_folders();                                                        \
        check(PackerKind::windows);                                                                \
    }

// Packing needs the prebuilt launcher images; they come with the build, so a skip here means
// the Windows side was not built.
#define REQUIRE_PACKING_TOOLS()                                                                    \
    do {                                                                                           \
        for (const char *image : {"launcher-windowed.exe", "launcher-console.exe"}) {              \
            if (!fs::exists(launcher_images() / image)) {                                          \
                GTEST_SKIP() << "no launcher image at " << launcher_images() / image;              \
            }                                                                                      \
        }                                                                                          \
    } while (0)

// The headers of a PE32+ file that onefile-pack looks at in a main: machine,
// the DLL flag, the subsystem and an export table that names `exported`. The rest
// of its `size` bytes are random: nothing runs it here.
std::string fake_library(const std::string &exported, size_t size = 300000,
                         uint16_t machine = 0x8664, bool dll = true, uint16_t subsystem = 0) {
    // Builds a file with a single section that maps RVA 0x1000 to file offset 0x200. The random
    // filling makes the file hard to compress, so the payload keeps a realistic size, and the
    // fixed second argument names the same sequence at each call.
    std::string pe = pseudo_random_bytes(size, 1);
    // Headers and section data all lie below 0x400, so zeroing that range makes each field that is
    // not set below read as 0. It also means `size` must be at least 0x400; the callers use 4096
    // and 300000.
    std::fill(pe.begin(), pe.begin() + 0x400, '\0');
    // memcpy is used because many of the offsets are not aligned for a direct store. It writes in
    // the host's byte order, which is the file's order on a little-endian host.
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&pe[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&pe[at], &v, 4); };
    pe[0] = 'M', pe[1] = 'Z';
    // The DOS header's field at 0x3C holds the offset of the PE signature. With the signature at
    // 0x40, the machine field follows at 0x44 and the optional header at 0x40 + 4 + 20 = 0x58.
    put32(0x3C, 0x40);
    std::memcpy(&pe[0x40], "PE\0\0", 4);
    put16(0x44, machine);
    put16(0x46, 1);    // one section
    put16(0x54, 0xF0); // size of the optional header
    // The two values differ by 0x2000, the DLL flag; the other bits mark an executable image that
    // can use large addresses.
    put16(0x56, dll ? 0x2022 : 0x0022);
    const size_t optional = 0x58;
    // 0x20B is the magic number of PE32+. It decides the layout of what follows: the directory
    // count is at offset 108 and the directories start at 112, where a 32-bit header would have
    // them 16 bytes earlier.
    put16(optional, 0x20B);
    put16(optional + 68, subsystem);
    put32(optional + 108, 16);     // data directories
    put32(optional + 112, 0x1000); // the export directory's RVA
    put32(optional + 116, 0x100);
    // The section table follows the optional header directly. The header's size 0xF0 is 112 bytes
    // of fields plus 16 directories of 8 bytes, the count written above.
    const size_t section = optional + 0xF0;
    std::memcpy(&pe[section], ".edata\0\0", 8);
    put32(section + 8, 0x200); // virtual size
    put32(section + 12, 0x1000);
    put32(section + 16, 0x200); // raw size
    put32(section + 20, 0x200); // raw offset
    // The export directory starts at file offset 0x200. Its name pointer table has RVA 0x1040,
    // which maps to 0x240; the entry there is RVA 0x1050, which maps to 0x250, where the name is
    // written. A reader has to follow both steps to find the export.
    put32(0x200 + 24, 1);       // one name
    put32(0x200 + 32, 0x1040);  // the name pointer table
    put32(0x240, 0x1050);
    // The extra byte copies the terminating zero. An empty name is allowed and gives an export
    // whose name is an empty string; program mains are made that way.
    std::memcpy(&pe[0x250], exported.c_str(), exported.size() + 1);
    return pe;
}

// The generated application: nested folders, empty files, non-ASCII names,
// names whose ordinal UTF-16 order differs from their byte order.
const std::vector<std::pair<std::string, std::string>> &fixture_files() {
    // The main library has to stay the first element: check_round_trip leaves it in place and
    // sorts the rest behind it. The number of rows is tied to the texts "11 files" and "files: 11"
    // there, so a new row means changing both.
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"tarvolinde.dll", fake_library("run_code")},
        {"data/greeting.txt", "Hello from Tarvolinde.\n"},
        {"data/colours/palette.txt", "heather #9a7fae\nmoss #5f7d3a\n"},
        {"data/empty.txt", ""},
        {"deep/a/b/c/d/e/leaf.bin", pseudo_random_bytes(70000, 2)},
        {"deep/a/b/c/d/e/nothing", ""},
        {"Grüße/中文.txt", "non-ASCII name\n"},
        {"Grüße/😀.bin", pseudo_random_bytes(1234, 3)},
        {"Ｚ-fullwidth.txt", "U+FF3A sorts after the surrogate pair of U+1F600\n"},
        {"Zebra.txt", "upper case first\n"},
        {"apple.txt", "then lower case\n"},
    };
    return files;
}

// The same files in either order of creation. A file system may list a folder in an order that
// depends on how it was filled, so the reversed fixture shows whether the packer's output depends
// on that listing.
void make_fixture(const fs::path &root, bool reverse_order) {
    std::vector<std::pair<std::string, std::string>> files = fixture_files();
    if (reverse_order) {
        std::reverse(files.begin(), files.end());
    }
    for (const auto &[name, content] : files) {
        write_file(root / name, content);
    }
}

// A 1x1 32-bit icon: directory, then a bitmap header, one pixel and its mask.
std::string tiny_icon() {
    // The three parts are the 40-byte bitmap header, one 4-byte pixel and one row of the mask,
    // which is padded to 4 bytes.
    std::string image(40 + 4 + 4, '\0');
    // The height field is 2 for an icon one pixel high, because in an icon it counts the colour
    // rows and the mask rows together. Byte 12 is the number of planes and byte 14 the bits per
    // pixel.
    image[0] = 40, image[4] = 1, image[8] = 2, image[12] = 1, image[14] = 32;
    // The length is given explicitly because the text starts with a zero byte and would otherwise
    // be taken as empty. The six bytes are a reserved zero, type 1 for an icon and a count of one
    // image.
    std::string icon("\0\0\1\0\1\0", 6);
    std::string entry(16, '\0');
    entry[0] = 1, entry[1] = 1, entry[4] = 1, entry[6] = 32;
    // The image begins behind the 6-byte directory and its one 16-byte entry, hence 22. The size
    // works out as 48.
    uint32_t size = static_cast<uint32_t>(image.size()), offset = 22;
    std::memcpy(&entry[8], &size, 4);
    std::memcpy(&entry[12], &offset, 4);
    return icon + entry + image;
}

// Other tests rely on the positions here: options are inserted at index 2, right behind the
// subcommand, index 3 is the main's name, and indexes 4 and 5 are --company with its value.
// Index-based changes have to come before an insertion at index 2, which shifts everything behind
// it.
std::vector<std::string> pack_args(const fs::path &app, const fs::path &output) {
    return {packer,     "pack",          "--main",     "tarvolinde.dll", "--company",
            "Quarbel",  "--product",     "Tarvolinde", "--app-version",  "1.0.0.0",
            "--output", output.string(), app.string()};
}

// The entry lines of `list`: (name with backslashes, size).
std::vector<std::pair<std::string, uint64_t>> listed_entries(const std::string &out) {
    // Reads the output up to the "files:" line; the summary lines behind it are left to the
    // callers. The order of the lines is kept, since the callers compare it with the payload's
    // order.
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line) && line.rfind("files:", 0) != 0) {
        std::istringstream fields(line);
        uint64_t size;
        fields >> size;
        // The name is cut out by position, not read as a word, so that blanks inside it survive.
        // For "   23  data\greeting.txt" the first digit is at 3, two digits lead to 5, and
        // skipping blanks gives the name at 7. This needs the size to be printed as plain decimal
        // digits without separators.
        std::string name = line.substr(line.find_first_not_of(
            ' ', line.find_first_of("0123456789") + std::to_string(size).size()));
        entries.emplace_back(name, size);
    }
    return entries;
}

// Converts a fixture name to the form in which `list` prints it and in which the payload's order
// is defined. Sorting has to happen after this step, as '/' and '\' have different places among
// the other characters.
std::string windows_name(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

using test::utf16le;
// Widens each char to one UTF-16 unit without decoding, so it is right for ASCII only. The using
// declaration above keeps the overload for std::u16string visible; without it this function would
// hide that one and the call in its body would not compile.
std::string utf16le(const std::string &ascii) {
    return utf16le(std::u16string(ascii.begin(), ascii.end()));
}

// Packs the fixture, lists it and extracts it again, and compares each step with the files the
// fixture was made from. The ASSERTs on the status stop the check early, because the later
// comparisons would have nothing meaningful to look at.
void check_round_trip(PackerKind kind) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::path exe = dir / "app.exe";
    Ran packed = run_packer(kind, pack_args(dir / "app", exe));
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "");
    // Not a terminal: one summary line.
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
    EXPECT_NE(packed.err.find("11 files"), std::string::npos) << packed.err;

    // The listing is checked against names and sizes computed here from the fixture, so a file
    // that is lost, listed twice or out of order shows up as one mismatch of two vectors.
    Ran listed = run_packer(kind, {packer, "list", exe.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const auto &[name, content] : fixture_files()) {
        expected.emplace_back(windows_name(name), content.size());
    }
    // The main library first, then ordinal order of the UTF-16 names.
    std::sort(expected.begin() + 1, expected.end(), [](const auto &a, const auto &b) {
        return *utf8_to_utf16(a.first) < *utf8_to_utf16(b.first);
    });
    EXPECT_EQ(listed_entries(listed.out), expected) << listed.out;
    EXPECT_NE(listed.out.find("\nfiles: 11\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\nchecksum: yes\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\nwindow: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\nmode: per-run\n"), std::string::npos) << listed.out;

    // The target folder does not exist yet, so extract has to create it. Comparing whole trees
    // catches surplus files as well as missing or changed ones.
    Ran extracted = run_packer(kind, {packer, "extract", exe.string(), (dir / "out").string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(tree_contents(dir / "out"), tree_contents(dir / "app"));

    // The build-time texts: once for the launcher, once in the version resource.
    std::string image = read_file(exe);
    for (const char *text : {"Quarbel", "Tarvolinde", "1.0.0.0", "CompanyName", "ProductVersion"}) {
        EXPECT_NE(image.find(utf16le(text)), std::string::npos) << text;
    }
    EXPECT_NE(image.find("longPathAware"), std::string::npos);
}

TEST_WITH_BOTH_PACKERS(RoundTripListsEveryFileOnceAndExtractsThemByteForByte, check_round_trip)

// The cache's location and identity, as `list` shows them; the identity follows the payload.
void check_cache_listing(PackerKind kind) {
    // Three spellings of the cache option are packed from one unchanged folder, then the product
    // and the payload are changed in turn. The first half pins that the identity does not depend
    // on the location, the second that it does depend on what is packed and for whom.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    struct Case {
        // Options inserted behind "pack"; the location is what `list` must print in front of the
        // entry's own name. Placeholders come back unexpanded and in the case in which they were
        // written, and a backslash is added at the end.
        std::vector<std::string> options;
        std::string location;
    } cases[] = {
        {{"--cache"}, "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}\\"},
        {{"--cache", "--cache-dir", "{home}\\Apps\\{Product} {VERSION}"},
         "{home}\\Apps\\{Product} {VERSION}\\"},
        {{"--cache", "--cache-dir", "{TEMP}"}, "{TEMP}\\"},
    };
    std::string identity;
    for (const Case &c : cases) {
        fs::path exe = dir / "app.exe";
        std::vector<std::string> args = pack_args(dir / "app", exe);
        args.insert(args.begin() + 2, c.options.begin(), c.options.end());
        Ran packed = run_packer(kind, args);
        ASSERT_EQ(packed.status, 0) << packed.err;
        Ran listed = run_packer(kind, {packer, "list", exe.string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        // Mode and location are searched as one text, so they must stand on adjacent lines. The
        // text stops where the entry's name starts, which lets the check below pick up that name
        // right behind it.
        const std::string lines = "\nmode: cache\nlocation: " + c.location;
        size_t at = listed.out.find(lines);
        ASSERT_NE(at, std::string::npos) << listed.out;
        size_t id_at = listed.out.find("\nidentity: ");
        ASSERT_NE(id_at, std::string::npos) << listed.out;
        // "\nidentity: " has 11 characters, so the value starts 11 behind the match. It must be 64
        // lower-case hexadecimal digits, the length of a SHA-256 digest.
        std::string found = listed.out.substr(id_at + 11, 64);
        EXPECT_EQ(found.find_first_not_of("0123456789abcdef"), std::string::npos) << found;
        // The entry's name is the identity's first 16 digits.
        EXPECT_EQ(listed.out.substr(at + lines.size(), 17), found.substr(0, 16) + "\n");
        // The same payload gives the same identity, wherever its entries go.
        if (identity.empty()) {
            // The first case supplies the reference value and the later ones are compared with it;
            // the two changed packs below use it as well.
            identity = found;
        }
        EXPECT_EQ(found, identity);
    }
    // Another payload, or the same one as another product: entries of their own.
    for (const char *change : {"product", "payload"}) {
        fs::path exe = dir / "app.exe";
        std::vector<std::string> args = pack_args(dir / "app", exe);
        args.insert(args.begin() + 2, "--cache");
        if (std::string(change) == "product") {
            *(std::find(args.begin(), args.end(), "--product") + 1) = "Beta";
        } else {
            write_file(dir / "app" / "data" / "greeting.txt", "Hello again.\n");
        }
        ASSERT_EQ(run_packer(kind, args).status, 0) << change;
        Ran listed = run_packer(kind, {packer, "list", exe.string()});
        EXPECT_NE(listed.out.find("\nidentity: "), std::string::npos) << listed.out;
        // The first search shows that there is an identity at all. Without it, this test for the
        // absence of the old value would also pass on a listing with no identity line.
        EXPECT_EQ(listed.out.find("\nidentity: " + identity), std::string::npos) << change;
    }
}

TEST_WITH_BOTH_PACKERS(CacheModeAndLocationAreListed, check_cache_listing)

void check_misplaced_cache_record(PackerKind kind) {
    // Packs a cache executable, removes the record's length from its section and expects `list` to
    // refuse the file although the blob itself is untouched.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::path exe = dir / "app.exe";
    std::vector<std::string> args = pack_args(dir / "app", exe);
    args.insert(args.begin() + 2, "--cache");
    ASSERT_EQ(run_packer(kind, args).status, 0);
    std::string image = read_file(exe);
    // locate_blob gives the blob's offset in the file, whereas the *_field constants count from
    // the start of the section. Subtracting payload_blob_field from the blob's offset gives that
    // start, and the same step is used wherever a test reads or changes a section field.
    BlobLocation where =
        locate_blob(reinterpret_cast<const unsigned char *>(image.data()), image.size());
    // A length that was already zero would make the change below do nothing, so this makes sure
    // that the pack really wrote a record.
    ASSERT_NE(where.record_length, 0u);
    // With the record's length zeroed the launcher runs per-run; the record's bytes are still
    // there, and the section no longer adds up.
    const size_t record_length_at = where.offset - payload_blob_field + cache_record_length_field;
    // The length is a 64-bit field, so all eight bytes are cleared.
    std::memset(&image[record_length_at], 0, 8);
    write_file(dir / "bad.exe", image);
    Ran listed = run_packer(kind, {packer, "list", (dir / "bad.exe").string()});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_NE(listed.err.find("unaccounted for"), std::string::npos) << listed.err;
}

TEST_WITH_BOTH_PACKERS(ACacheRecordTheLauncherWouldNotFindIsDamage, check_misplaced_cache_record)

void check_extract_replaces_only_when_asked(PackerKind kind) {
    // Works through four extracts of the same executable: refused over an existing file, allowed
    // with --overwrite, failing halfway, and into a folder with missing parents. After each one
    // the tree on disk is compared as a whole.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::path exe = dir / "app.exe";
    ASSERT_EQ(run_packer(kind, pack_args(dir / "app", exe)).status, 0);
    fs::path target = dir / "out/nested/deeper";
    // Longer than the 23 bytes that replace it, so a file that was overwritten in place without
    // being cut to its new length would keep a tail and fail the comparison.
    const std::string older = "an older, longer text than the new one";
    write_file(target / "data/greeting.txt", older);
    std::map<std::string, std::string> before = tree_contents(dir / "out");

    Ran refused = run_packer(kind, {packer, "extract", "--quiet", exe.string(), target.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("deeper/data/greeting.txt: the file exists; extract replaces "
                               "files only with --overwrite\n"),
              std::string::npos)
        << refused.err;
    // The refusal must come without other effects: none of the remaining files may have been
    // written beside the one that was in the way.
    EXPECT_EQ(tree_contents(dir / "out"), before);

    Ran replaced = run_packer(
        kind, {packer, "extract", "--quiet", "--overwrite", exe.string(), target.string()});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(read_file(target / "data/greeting.txt"), "Hello from Tarvolinde.\n");
    EXPECT_EQ(tree_contents(target), tree_contents(dir / "app"));

    // A failure halfway (a file where the folder data/ must go) takes back
    // what this extract wrote, and only that.
    fs::path blocked = dir / "blocked";
    // In the payload's order the main library, the names starting with "Grüße", Zebra.txt and
    // apple.txt come before the first name below data\. The obstacle is therefore met after other
    // files have had their turn, which is what makes the undoing visible.
    write_file(blocked / "data", "in the way");
    Ran failed =
        run_packer(kind, {packer, "extract", "--overwrite", exe.string(), blocked.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot open the folder data"), std::string::npos) << failed.err;
    EXPECT_EQ(tree_contents(blocked), (std::map<std::string, std::string>{{"data", "in the way"}}));
    // tree_contents is compared for the files, and this asks about a folder: one that extract
    // created for its own files has to go as well, not just the files in it.
    EXPECT_FALSE(fs::exists(blocked / "Grüße"));

    Ran fresh =
        run_packer(kind, {packer, "extract", "--quiet", exe.string(), (dir / "a/b").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(tree_contents(dir / "a/b"), tree_contents(dir / "app"));
}

TEST_WITH_BOTH_PACKERS(ExtractCreatesTheFolderAndReplacesFilesOnlyWhenAsked,
                       check_extract_replaces_only_when_asked)

void check_empty_folder_notices(PackerKind kind) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::create_directories(dir / "app/logs");
    // This empty folder lies beside one that does hold files further down, so it has to be noticed
    // although its parent is carried.
    fs::create_directories(dir / "app/deep/a/spare");
    Ran packed = run_packer(kind, pack_args(dir / "app", dir / "app.exe"));
    ASSERT_EQ(packed.status, 0) << packed.err;
    for (const char *folder : {"app/logs", "app/deep/a/spare"}) {
        EXPECT_NE(packed.err.find(std::string(folder) +
                                  ": an empty folder is not carried (the payload holds files "
                                  "only)\n"),
                  std::string::npos)
            << packed.err;
    }
    // Two notices and the summary line make three. Counting the lines also shows that folders with
    // content get no notice.
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 3) << packed.err;
    std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
    // Added behind the application folder, so this also runs an option that follows the positional
    // argument.
    args.push_back("--quiet");
    Ran quiet = run_packer(kind, args);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_WITH_BOTH_PACKERS(EmptyFoldersGetOneNoticeEach, check_empty_folder_notices)

TEST(Cli, SameFolderAndOptionsGiveTheSameExecutable) {
    // The two packs differ in whatever should not matter: folder, creation order, modification
    // times, working directory, time zone, locale, temporary folder, number of threads and
    // SOURCE_DATE_EPOCH. Equal bytes then show that none of these reaches the output.
    REQUIRE_PACKING_TOOLS();
    TempDir one, two;
    make_fixture(one / "app", false);
    make_fixture(two / "elsewhere/app", true);
    // Different modification times as well.
    for (const auto &entry : fs::recursive_directory_iterator(two / "elsewhere/app")) {
        fs::last_write_time(entry.path(),
                            fs::file_time_type::clock::now() - std::chrono::hours(900));
    }
    fs::create_directories(one / "tmp");
    fs::create_directories(two / "tmp");
    Ran a = run(pack_args(one / "app", one / "app.exe"), one.path(),
                {{"TZ", "UTC"}, {"TMPDIR", (one / "tmp").string()}});
    std::vector<std::string> args = pack_args(two / "elsewhere/app", two / "app.exe");
    // The first pack runs with the default number of threads, so this also shows that how the
    // compression is divided does not depend on the thread count.
    args.insert(args.begin() + 2, {"--threads", "3"});
    Ran b = run(args, two / "elsewhere",
                {{"TZ", "Pacific/Kiritimati"},
                 {"TMPDIR", (two / "tmp").string()},
                 {"SOURCE_DATE_EPOCH", "1234567890"},
                 {"LC_ALL", "C"}});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    std::string first = read_file(one / "app.exe"), second = read_file(two / "app.exe");
    EXPECT_EQ(first.size(), second.size());
    // The two strings are compared outside the macro, because EXPECT_EQ would print both binaries
    // when they differ.
    EXPECT_TRUE(first == second) << "the two executables differ";
    // A second opinion from a tool outside these tests. Each output line starts with the 64 digits
    // of a digest, so the second digest starts right behind the first newline.
    Ran sums = run({"/usr/bin/sha256sum", (one / "app.exe").string(), (two / "app.exe").string()});
    EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;
    // Each pack had a temporary folder of its own through TMPDIR, so anything left behind would
    // show here.
    EXPECT_TRUE(fs::is_empty(one / "tmp"));
    EXPECT_TRUE(fs::is_empty(two / "tmp"));
}

// Each case damages a fresh copy of one good executable at a computed place. `list` and `extract`
// have to refuse it with the same single line and without creating the target folder, so damage is
// found before anything is written.
void check_damaged_executables(PackerKind kind) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::path exe = dir / "app.exe";
    ASSERT_EQ(run_packer(kind, pack_args(dir / "app", exe)).status, 0);
    std::string good = read_file(exe);
    // Taken from the good file once. The cases below use these offsets on copies of the same file,
    // so they stay right although locate_blob could not be asked about a damaged image.
    BlobLocation where =
        locate_blob(reinterpret_cast<const unsigned char *>(good.data()), good.size());
    // The payload length as the section states it. The cases change it without touching the blob,
    // so that the stated length and the real one disagree: bit 3 of the first byte shifts it by 8,
    // and bit 0 of the third byte by 65536.
    const size_t length_at = where.offset - payload_blob_field + payload_length_field;

    struct Case {
        // The damage gets the whole file image and may change its bytes or its length.
        const char *what;
        std::function<void(std::string &)> damage;
    };
    // The frame starts 3 bytes behind the blob's start, so its bytes run from offset + 3 to offset
    // + 2 + frame_bytes. That is where the positions of the middle and the last frame byte come
    // from. The last 8 bytes of the blob are the trailer.
    const Case cases[] = {
        {"one frame byte",
         [&](std::string &b) { b[where.offset + 3 + where.frame_bytes / 2] ^= 0x01; }},
        {"last frame byte",
         [&](std::string &b) { b[where.offset + 2 + where.frame_bytes] ^= 0x80; }},
        {"trailer", [&](std::string &b) { b[where.offset + where.length - 8] ^= 0x08; }},
        {"magic", [&](std::string &b) { b[where.offset] = 'j'; }},
        {"truncated", [&](std::string &b) { b.resize(where.offset + where.length / 2); }},
        // Behind the blob: Wine refuses to start it.
        {"632 bytes short", [&](std::string &b) { b.resize(b.size() - 632); }},
        {"payload length one bit smaller", [&](std::string &b) { b[length_at] ^= 0x08; }},
        {"payload length one bit larger", [&](std::string &b) { b[length_at + 2] ^= 0x01; }},
        {"a record length in a per-run executable", [&](std::string &b) { b[length_at + 8] = 8; }},
        {"not a PE", [&](std::string &b) { b[0] = 'X'; }},
    };
    for (const Case &c : cases) {
        // Starting from the good image again keeps the cases independent; otherwise a later case
        // could pass because of an earlier one's damage.
        std::string image = good;
        c.damage(image);
        write_file(dir / "bad.exe", image);
        Ran listed = run_packer(kind, {packer, "list", (dir / "bad.exe").string()});
        EXPECT_EQ(listed.status, 1) << c.what;
        EXPECT_EQ(listed.out, "") << c.what;
        EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
        EXPECT_NE(listed.err.find("bad.exe: "), std::string::npos) << listed.err;
        Ran extracted = run_packer(
            kind, {packer, "extract", (dir / "bad.exe").string(), (dir / "out").string()});
        EXPECT_EQ(extracted.status, 1) << c.what;
        // Both commands get the same file name, so the whole message can be compared. This pins
        // that extract judges a file as list does.
        EXPECT_EQ(extracted.err, listed.err) << c.what;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
    Ran missing = run_packer(kind, {packer, "list", (dir / "missing.exe").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("missing.exe: cannot open"), std::string::npos) << missing.err;
}

TEST_WITH_BOTH_PACKERS(DamagedExecutablesAreRefusedAndNothingIsExtracted, check_damaged_executables)

// A PE file whose .rdata holds a blob of hand-made records.
std::string fake_executable(const std::vector<std::pair<std::u16string, std::string>> &records);

// Hand-made payloads hold names that the packer itself refuses to pack. They cover a parent level,
// a rooted name, a drive, and a name that goes down one level and up two, so that only counting
// the levels shows that it leaves the folder.
void check_extract_stays_inside(PackerKind kind) {
    TempDir dir;
    for (const std::u16string &evil :
         {std::u16string(u"..\\evil.txt"), std::u16string(u"\\evil.txt"),
          std::u16string(u"C:\\evil.txt"), std::u16string(u"sub\\..\\..\\evil.txt")}) {
        // A good entry stands before the bad one on purpose. Extract could write it before
        // reaching the bad name, and the check that "out" does not exist shows that it does not.
        write_file(dir / "evil.exe", fake_executable({{u"main.dll", "MZ"}, {evil, "gotcha"}}));
        Ran r = run_packer(
            kind, {packer, "extract", (dir / "evil.exe").string(), (dir / "out/target").string()});
        EXPECT_EQ(r.status, 1) << printable(evil);
        EXPECT_NE(r.err.find("outside the target folder"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out")) << printable(evil);
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    }
    if (kind == PackerKind::windows) {
        return; // Wine shows a host link as what it points to.
    }
    // A symbolic link planted in the target folder is not followed.
    fs::create_directories(dir / "target");
    // The link points to a real folder, so if it were followed, sub\x.txt would be written there
    // without an error from the system. Looking into that folder afterwards shows the difference.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "target/sub");
    write_file(dir / "linked.exe", fake_executable({{u"main.dll", "MZ"}, {u"sub\\x.txt", "x"}}));
    Ran r = run_packer(
        kind, {packer, "extract", (dir / "linked.exe").string(), (dir / "target").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_WITH_BOTH_PACKERS(ExtractNeverWritesOutsideTheTargetFolder, check_extract_stays_inside)

std::string fake_executable(const std::vector<std::pair<std::u16string, std::string>> &records) {
    // Records go into the stream in the order given, without sorting or checking, followed by the
    // end marker. The stream is compressed with the zstd tool, wrapped into a blob and put into a
    // small PE file. The callers give the main as the first record.
    TempDir dir;
    // Build the blob through the packer's own writer, from a folder-less application.
    std::string stream;
    for (const auto &[name, content] : records) {
        stream += test_support::entry_record(name, content);
    }
    stream += test_support::end_marker();
    write_file(dir / "stream", stream);
    // --content-size makes zstd record the uncompressed size in the frame's header, so a reader
    // can learn it before it decompresses.
    Ran z = run({"/usr/bin/zstd", "-q", "-3", "--content-size", (dir / "stream").string(), "-o",
                 (dir / "frame").string()});
    if (z.status != 0) {
        // A GoogleTest ASSERT can be used only in a function that returns void, so a failure here
        // is thrown and ends the calling test.
        throw std::runtime_error("zstd failed: " + z.err);
    }
    return fake_pe(test_support::blob_around_frame(read_file(dir / "frame")));
}

void check_file_and_folder_name(PackerKind kind) {
    // The same conflict is tried with the file after and before the entry that needs the folder.
    // The message has to be the same in both orders, and nothing may be created, so the names must
    // be compared before the first one is written.
    TempDir dir;
    for (const auto &records : {std::vector<std::pair<std::u16string, std::string>>{
                                    {u"main.dll", "MZ"}, {u"a\\b", "b"}, {u"a", "a"}},
                                {{u"main.dll", "MZ"}, {u"a", "a"}, {u"a\\b", "b"}}}) {
        write_file(dir / "both.exe", fake_executable(records));
        Ran r = run_packer(
            kind, {packer, "extract", (dir / "both.exe").string(), (dir / "out").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("both.exe: damaged payload: 'a' is an entry and also the folder of "
                             "entry 'a\\b'; it cannot be both a file and a folder\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST_WITH_BOTH_PACKERS(ExtractRefusesANameThatIsAFileAndAFolder, check_file_and_folder_name)

void check_name_that_comes_twice(PackerKind kind) {
    TempDir dir;
    write_file(dir / "twice.exe",
               fake_executable({{u"main.dll", "MZ"}, {u"d\\a", "first"}, {u"d\\a", "second"}}));
    // Run without --overwrite: the second "d\a" meets a file that this same extract wrote, which
    // must not count as an existing file of the user's.
    Ran r = run_packer(
        kind, {packer, "extract", "--quiet", (dir / "twice.exe").string(), (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_contents(dir / "out"),
              (std::map<std::string, std::string>{{"main.dll", "MZ"}, {"d/a", "second"}}));
}

TEST_WITH_BOTH_PACKERS(ExtractWritesANameThatComesTwiceTwiceTheLaterLast,
                       check_name_that_comes_twice)

void check_bidirectional_escapes(PackerKind kind) {
    TempDir dir;
    write_file(dir / "bidi.exe",
               fake_executable({{u"main.dll", "MZ"}, {u"\u202Etxt.exe", "x"}, {u"a\u2066b", ""}}));
    Ran r = run_packer(kind, {packer, "list", (dir / "bidi.exe").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto entries = listed_entries(r.out);
    ASSERT_EQ(entries.size(), 3u) << r.out;
    EXPECT_EQ(entries[1].first, "\\u202Etxt.exe");
    EXPECT_EQ(entries[2].first, "a\\u2066b");
}

TEST_WITH_BOTH_PACKERS(ListEscapesBidirectionalControls, check_bidirectional_escapes)

TEST(Cli, ListAndExtractReadOnlyRegularFiles) {
    TempDir dir;
    // Opening a pipe for reading without a writer blocks and reading /dev/zero never ends, so a
    // tool that opened or read its input before looking at its type would hang here.
    mkfifo((dir / "pipe.exe").c_str(), 0600);
    fs::create_directories(dir / "folder.exe");
    for (const std::string &input :
         {(dir / "pipe.exe").string(), std::string("/dev/zero"), (dir / "folder.exe").string()}) {
        for (const char *command : {"list", "extract"}) {
            // timeout turns a hang into a failure: it ends the packer after 60 seconds and returns
            // its own status, which is not the expected 1.
            std::vector<std::string> args = {"/usr/bin/timeout", "60", packer, command, input};
            if (std::string(command) == "extract") {
                args.push_back((dir / "out").string());
            }
            Ran r = run(args);
            EXPECT_EQ(r.status, 1) << command << " " << input;
            EXPECT_EQ(r.err, "onefile-pack: error: " + input + ": not a regular file\n");
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// The fixture application in dir/app, changed by `adjust`, packed into dir/app.exe.
fs::path packed_fixture(const fs::path &dir, const std::function<void(const fs::path &)> &adjust) {
    // Runs the Linux packer even when the result is meant for a Wine test. The caller has to use
    // REQUIRE_PACKING_TOOLS first, since a skip in a helper would leave only the helper. A failed
    // pack is reported as an EXPECT and the path is returned all the same.
    make_fixture(dir / "app", false);
    adjust(dir / "app");
    const fs::path exe = dir / "app.exe";
    const Ran packed = run(pack_args(dir / "app", exe));
    EXPECT_EQ(packed.status, 0) << packed.err;
    return exe;
}

TEST(Cli, ExtractOverwriteLeavesOtherLinksOfAReplacedFileAlone) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    const fs::path exe = packed_fixture(dir.path(), [](const fs::path &) {});
    write_file(dir / "out/data/greeting.txt", "the user's own text");
    // Both names now lead to the same file contents. Writing into the existing file would change
    // the text under both, so the test passes only if extract puts a new file in the place of the
    // old name.
    fs::create_hard_link(dir / "out/data/greeting.txt", dir / "elsewhere.txt");

    Ran r =
        run({packer, "extract", "--quiet", "--overwrite", exe.string(), (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/data/greeting.txt"), "Hello from Tarvolinde.\n");
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "the user's own text");
    EXPECT_EQ(tree_contents(dir / "out"), tree_contents(dir / "app"));
}

// Whether `found` holds within a minute, asked every millisecond.
bool soon(const std::function<bool()> &found) {
    // Polling ends as soon as the condition holds, so the long limit costs time only when
    // something is wrong. The callers store the result and check it after they have dealt with the
    // child process.
    for (int i = 0; i < 60000; ++i) {
        if (found()) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Every file below `folder` (which another process is changing) larger than `bytes`.
bool holds_file_larger_than(const fs::path &folder, uintmax_t bytes) {
    // The overloads with an error code are used because files can vanish between being listed and
    // being asked about. An iteration error ends this round with false, and soon() simply asks
    // again.
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code size_error;
        // The order of the tests matters: on failure file_size returns the largest possible value,
        // which would pass as "larger", so size_error is read last.
        if (it->is_regular_file(size_error) && it->file_size(size_error) > bytes && !size_error) {
            return true;
        }
    }
    return false;
}

// For three signals, starts an extract, waits until it is writing the large file, sends the signal
// and compares what is left. The process must end by the signal itself, not with an exit code of
// its own, so a calling shell sees what happened.
TEST(Cli, ExtractEndedBySignalLeavesNothingItCreated) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    const fs::path exe = packed_fixture(dir.path(), [](const fs::path &app) {
        // Large enough to be still written when the signal comes; sparse, so it packs fast.
        write_file(app / "data/large.bin", "");
        // 512 MiB that take up no disk space in the fixture.
        fs::resize_file(app / "data/large.bin", uintmax_t(512) << 20);
    });
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const fs::path target = dir / "target";
        // A file of the user's beside the folders that extract creates. It has to survive the
        // clean-up, while "new" and "new/deeper", which did not exist before, have to go.
        write_file(target / "data/mine.txt", "the user's");
        // Signals a test runner ignores would stay ignored: they get their default here.
        pid_t pid = test_support::start_program({"/usr/bin/env", "--default-signal", packer,
                                                 "extract", "--quiet", exe.string(),
                                                 (target / "new/deeper").string()});
        // The other fixture files are at most 300000 bytes, so a file above 1 MiB can only be the
        // large one. This makes the signal arrive in the middle of a write and not before the
        // start or after the end.
        const bool writing = soon([&] { return holds_file_larger_than(target, 1 << 20); });
        kill(pid, signal_number);
        int status = 0;
        // The child is waited for before the result of the polling is checked, so a failed test
        // leaves no process behind that still writes into the folder.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(writing) << strsignal(signal_number);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << strsignal(signal_number) << ": status " << status;
        EXPECT_EQ(tree_contents(target),
                  (std::map<std::string, std::string>{{"data/mine.txt", "the user's"}}))
            << strsignal(signal_number);
        EXPECT_FALSE(fs::exists(target / "new")) << strsignal(signal_number);
        // The next signal starts from the same state, with no files of this round in the way.
        fs::remove_all(target);
    }
}

// The folders onefile-pack.exe's extract writes below stay where it checked them while it
// writes: another Windows program cannot move one away (to put a link in its place).
TEST(CliUnderWine, ExtractHoldsTheFolderItWritesIn) {
    // An extract is stopped in the middle of a large file while a second Windows program tries to
    // rename the folder it writes in. The rename must fail and the extract must then finish
    // normally.
    REQUIRE_PACKING_TOOLS();
    use_the_sandbox_for_test_folders();
    TempDir dir;
    const fs::path exe = packed_fixture(dir.path(), [](const fs::path &app) {
        // Long enough to write that it is seen being written; zeros, so it packs fast.
        write_file(app / "data/large.bin", "");
        fs::resize_file(app / "data/large.bin", uintmax_t(2) << 30);
    });
    const fs::path target = dir / "target";
    // run_packer waits for the program to end, so the command line is built here by hand with the
    // same translation of paths and started in the background.
    std::vector<std::string> extract = test_support::wine_command(packer_under_wine());
    for (const std::string &arg :
         {std::string("extract"), std::string("--quiet"), exe.string(), target.string()}) {
        extract.push_back(on_drive_z(arg));
    }
    const pid_t pid = test_support::start_program(extract);
    const bool writing = soon([&] { return holds_file_larger_than(target / "data", 1 << 20); });
    // Stopped while it writes, so that the move meets it there however long a start of cmd takes
    // on a loaded machine: the hold is the system's, and needs nothing of the process meanwhile.
    kill(pid, SIGSTOP);
    std::vector<std::string> move = test_support::wine_command("cmd");
    for (const char *arg : {"/c", "move"}) {
        move.push_back(arg);
    }
    move.push_back(test_support::windows_path(target / "data"));
    move.push_back(test_support::windows_path(target / "moved"));
    // The result of the command is not looked at; whether the folder moved is judged below from
    // the file system.
    run(move);
    // Has to come before waitpid, which would otherwise wait for a process that is still stopped.
    kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(writing);
    EXPECT_FALSE(fs::exists(target / "moved"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The full size shows that the file was completed after the interruption and is not just the
    // part written before it.
    EXPECT_EQ(fs::file_size(target / "data/large.bin"), uintmax_t(2) << 30);
}

// A pack is killed while its temporary file lies beside the output, then the same command runs
// again. It has to remove that leftover but keep a file that belongs to a process still running.
TEST(Cli, WhatAKilledPackLeftIsRemovedByTheNextPack) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::vector<std::string> args = pack_args(dir / "app", out / "app.exe");
    pid_t pid = test_support::start_program(args);
    // Anything in the output folder will do as a sign, because the pack writes there under a
    // temporary name first.
    const bool made = soon([&] { return !fs::is_empty(out); });
    // SIGKILL cannot be caught, so the packer gets no chance to clean up after itself, unlike with
    // the signals of the extract test above.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(made);
    // If the pack had finished before the signal there would be no leftover to study, and the name
    // taken below would be that of the result.
    ASSERT_FALSE(fs::exists(out / "app.exe"));
    const std::string left = fs::directory_iterator(out)->path().filename().string();
    ASSERT_EQ(left.rfind(".app.exe.onefile-", 0), 0u) << left;
    // What a pack that still runs has made stays: this test stands for such a pack. The name
    // is the leftover's with this process's ID.
    const std::string host_and_pid = left.substr(0, left.size() - 7);
    const std::string live =
        host_and_pid.substr(0, host_and_pid.rfind('-') + 1) + std::to_string(getpid()) + "-abcdef";
    write_file(out / live, "a pack at work");

    Ran again = run(args);
    ASSERT_EQ(again.status, 0) << again.err;
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(out)) {
        names.insert(entry.path().filename().string());
    }
    // Exactly two names may remain: the new executable and the file of the running process. The
    // leftover of the killed one is missing from the set.
    EXPECT_EQ(names, (std::set<std::string>{"app.exe", live}));
}

// Whether a row of a table applies to onefile-pack.exe under Wine too.
enum class Where { both, linux_only };

// One row of check_bad_input: how to spoil a good command line or application folder, and what the
// packer must answer. The message is searched as a part of standard error, so a row can leave out
// the folder in front of a path or the end of a long text.
struct BadInput {
    const char *what;
    // Called after the fixture and the argument list are ready and before the pack. It may change
    // either one, and files beside the application folder go into app.parent_path().
    std::function<void(const fs::path &app, std::vector<std::string> &args)> prepare;
    // With 1 the check also demands exactly one line that starts with the error prefix. With 2 it
    // looks at the message alone, because more text may surround it.
    int exit_code;
    const char *message;
    // The default lets the rows that run with both packers leave it out.
    Where where = Where::both;
};

// The option must already be in the list with a value behind it; its first occurrence is changed.
// A new option is inserted at index 2 instead.
void set_option(std::vector<std::string> &args, const std::string &option,
                const std::string &value) {
    auto it = std::find(args.begin(), args.end(), option);
    *(it + 1) = value;
}

// --startup-window with an image file of this content beside the application folder.
void add_startup_image(const fs::path &app, std::vector<std::string> &args,
                       const std::string &content) {
    // The file lies beside the application folder and not in it, so it does not become part of the
    // payload.
    write_file(app.parent_path() / "splash", content);
    args.insert(args.begin() + 2, {"--startup-window", (app.parent_path() / "splash").string()});
}

// Each row starts from a fixture and arguments that would pack, changes one thing, and runs the
// packer. Besides status and message, the check compares the folders: the application is
// unchanged, the output folder is empty and no temporary folder is left.
void check_bad_input(PackerKind kind) {
    REQUIRE_PACKING_TOOLS();
    const BadInput cases[] = {
        {"missing folder", [](const fs::path &app, auto &) { fs::remove_all(app); }, 1,
         "app: application folder not found"},
        {"folder is a file",
         [](const fs::path &app, auto &) {
             fs::remove_all(app);
             write_file(app, "x");
         },
         1, "app: the application folder is not a folder"},
        {"missing main library",
         [](const fs::path &app, auto &) { fs::remove(app / "tarvolinde.dll"); }, 1,
         "app/tarvolinde.dll: main library not found"},
        {"main library is a folder",
         [](const fs::path &app, auto &args) {
             set_option(args, "--main", "data");
             (void)app;
         },
         1, "app/data: the main library is not a regular file"},
        // Wine shows a host link as what it points to.
        {"main library is a link",
         [](const fs::path &app, auto &args) {
             fs::create_symlink("tarvolinde.dll", app / "link.dll");
             set_option(args, "--main", "link.dll");
         },
         1, "app/link.dll: is a symbolic link", Where::linux_only},
        {"empty main name", [](const fs::path &, auto &args) { set_option(args, "--main", ""); }, 2,
         "--main: the main library's name is empty"},
        {"absolute main name",
         [](const fs::path &, auto &args) { set_option(args, "--main", "/etc/passwd"); }, 1,
         "the name is absolute"},
        {"main name with ..",
         [](const fs::path &, auto &args) { set_option(args, "--main", "../app/tarvolinde.dll"); },
         1, "'.' and '..' levels are not allowed"},
        // Wine shows a host link as what it points to.
        {"symbolic link inside",
         [](const fs::path &app, auto &) { fs::create_symlink("greeting.txt", app / "data/link"); },
         1, "app/data/link: is a symbolic link", Where::linux_only},
        // Windows file systems hold no FIFOs.
        {"fifo inside", [](const fs::path &app, auto &) { mkfifo((app / "pipe").c_str(), 0600); },
         1, "app/pipe: is not a regular file or folder", Where::linux_only},
        {"reserved character",
         [](const fs::path &app, auto &) { write_file(app / "data/what?.txt", ""); }, 1,
         "app/data/what?.txt: the character '?' is not allowed"},
        {"colon", [](const fs::path &app, auto &) { write_file(app / "ab:c", ""); }, 1,
         "app/ab:c: the character ':' is not allowed"},
        {"backslash in a name",
         [](const fs::path &app, auto &) { write_file(app / "back\\slash", ""); }, 1,
         "app/back\\slash: a backslash is not allowed inside a file name"},
        {"control character",
         [](const fs::path &app, auto &) { write_file(app / "tab\there", ""); }, 1,
         "app/tab\\u0009here: a control character is not allowed"},
        {"trailing dot", [](const fs::path &app, auto &) { write_file(app / "data/name.", ""); }, 1,
         "app/data/name.: Windows file names cannot end in a dot or a space"},
        {"trailing space", [](const fs::path &app, auto &) { write_file(app / "folder /x", ""); },
         1, "app/folder : Windows file names cannot end in a dot or a space"},
        {"device name", [](const fs::path &app, auto &) { write_file(app / "data/CON", ""); }, 1,
         "app/data/CON: 'CON' is a reserved device name on Windows"},
        {"device name with extension",
         [](const fs::path &app, auto &) { write_file(app / "lpt1.log", ""); }, 1,
         "app/lpt1.log: 'lpt1' is a reserved device name on Windows"},
        // Wine gives a name that is not UTF-8 a name of its own making.
        {"not UTF-8", [](const fs::path &app, auto &) { write_file(app / "bad\xff", ""); }, 1,
         "app/bad\\xFF: the name is not valid UTF-8", Where::linux_only},
        {"name too long",
         [](const fs::path &app, auto &) {
             // Five levels of 200, five separators and a last name of 20 make 1025, two over the
             // limit of 1023. Each level alone is short enough for the Linux file system, so the
             // fixture can be created and it is the whole path that is refused.
             std::string level(200, 'n');
             write_file(app / level / level / level / level / level / "abcdefghijklmnopqrst", "");
         },
         1, "the name is 1025 UTF-16 units long; at most 1023 fit"},
        {"names equal ignoring case",
         [](const fs::path &app, auto &) { write_file(app / "data/GREETING.TXT", "shout"); }, 1,
         "data/greeting.txt: differs from 'data/GREETING.TXT' only in letter case"},
        {"folders equal ignoring case",
         [](const fs::path &app, auto &) { write_file(app / "Data/other.txt", ""); }, 1,
         "only in letter case"},
        {"version with three numbers",
         [](const fs::path &, auto &args) { set_option(args, "--app-version", "1.0.0"); }, 2,
         "--app-version '1.0.0': a version is four decimal numbers from 0 to 65535"},
        {"version number too big",
         [](const fs::path &, auto &args) { set_option(args, "--app-version", "1.0.0.65536"); }, 2,
         "--app-version '1.0.0.65536'"},
        {"version not decimal",
         [](const fs::path &, auto &args) { set_option(args, "--app-version", "1.0.0.x"); }, 2,
         "--app-version '1.0.0.x'"},
        {"empty company", [](const fs::path &, auto &args) { set_option(args, "--company", ""); },
         2, "--company: the text is empty"},
        {"version with leading zeros",
         [](const fs::path &, auto &args) { set_option(args, "--app-version", "01.02.03.04"); }, 2,
         "--app-version '01.02.03.04': a number with a leading zero is refused (the version text "
         "would keep it, the version numbers drop it); write 1.2.3.4"},
        {"main library is text",
         [](const fs::path &app, auto &) { write_file(app / "tarvolinde.dll", "no library\n"); }, 1,
         "app/tarvolinde.dll: the main is not a Windows library or program (no MZ header)"},
        {"main library is empty",
         [](const fs::path &app, auto &) { write_file(app / "tarvolinde.dll", ""); }, 1,
         "app/tarvolinde.dll: the main is not a Windows library or program (no MZ header)"},
        {"main is a program for no subsystem",
         [](const fs::path &app, auto &) {
             // Without the DLL flag the file counts as a program, and the default subsystem 0 of
             // fake_library is the value the message names.
             write_file(app / "tarvolinde.dll", fake_library("run_code", 4096, 0x8664, false));
         },
         1, "app/tarvolinde.dll: the main is a program for subsystem 0, neither a console nor a "
         "windowed one"},
        {"main library for 32-bit x86",
         [](const fs::path &app, auto &) {
             write_file(app / "tarvolinde.dll", fake_library("run_code", 4096, 0x14C));
         },
         1, "app/tarvolinde.dll: the main is not for x86-64 (machine 0x014c)"},
        {"main library without run_code",
         [](const fs::path &app, auto &) {
             // One character longer than the wanted name, so a comparison that stopped at the end
             // of "run_code" would accept it.
             write_file(app / "tarvolinde.dll", fake_library("run_code_", 4096));
         },
         1, "app/tarvolinde.dll: the main library does not export run_code"},
        {"output is the main library",
         [](const fs::path &app, auto &args) {
             set_option(args, "--output", (app / "tarvolinde.dll").string());
         },
         1, "app/tarvolinde.dll: the output lies inside the application folder"},
        {"output inside the application folder",
         [](const fs::path &app, auto &args) {
             // The path leaves data/ and enters deep/, still inside the application folder. The
             // packer has to resolve the levels to see that, while its message repeats the path as
             // it was typed.
             set_option(args, "--output", (app / "data/../deep/app.exe").string());
         },
         1, "app/data/../deep/app.exe: the output lies inside the application folder"},
        // Windows file systems hold no FIFOs.
        {"output is a FIFO",
         [](const fs::path &app, auto &args) {
             mkfifo((app.parent_path() / "pipe.exe").c_str(), 0600);
             set_option(args, "--output", (app.parent_path() / "pipe.exe").string());
         },
         1, "pipe.exe: the output is not a regular file (a device, pipe or socket)", Where::linux_only},
        // Wine shows a host link as what it points to.
        {"output is a symbolic link",
         [](const fs::path &app, auto &args) {
             // The link's target lies outside the application folder and has contents of its own.
             // The loop below checks that both the link and the file behind it are still as they
             // were.
             write_file(app.parent_path() / "real.exe", "the user's file");
             fs::create_symlink("real.exe", app.parent_path() / "link.exe");
             set_option(args, "--output", (app.parent_path() / "link.exe").string());
         },
         1, "link.exe: the output is a symbolic link", Where::linux_only},
        {"output is a device name",
         [](const fs::path &app, auto &args) {
             set_option(args, "--output", (app.parent_path() / "out/con.exe").string());
         },
         1, "out/con.exe: Windows cannot start a program of this name: 'con' is a reserved device "
            "name on Windows"},
        {"output ends in a dot",
         [](const fs::path &app, auto &args) {
             set_option(args, "--output", (app.parent_path() / "out/app.exe.").string());
         },
         1, "out/app.exe.: Windows cannot start a program of this name: Windows file names cannot "
            "end in a dot or a space"},
        {"output folder missing",
         [](const fs::path &app, auto &args) {
             set_option(args, "--output", (app.parent_path() / "no/such/app.exe").string());
         },
         1, "no/such/app.exe: cannot write the output: No such file or directory"},
        {"output is a folder",
         [](const fs::path &app, auto &args) {
             // This folder is also inside the application, yet the answer expected is that it is a
             // folder, so that check has to come before the one on the location.
             set_option(args, "--output", (app / "data").string());
         },
         1, "app/data: the output is a folder"},
        {"bad icon",
         [](const fs::path &app, auto &args) {
             write_file(app.parent_path() / "icon.ico", "not an icon");
             args.insert(args.begin() + 2, {"--icon", (app.parent_path() / "icon.ico").string()});
         },
         1, "icon.ico: not a usable Windows icon (.ico) file"},
        {"missing launcher image",
         [](const fs::path &app, auto &args) {
             args.insert(args.begin() + 2, {"--launcher-image", (app / "nothing.exe").string()});
         },
         1, "nothing.exe: launcher image not found"},
        {"launcher image that is an application",
         [](const fs::path &app, auto &args) {
             args.insert(args.begin() + 2,
                         {"--launcher-image", (app / "tarvolinde.dll").string()});
         },
         1, "the launcher image is not laid out as expected"},
        {"level out of range",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--level", "99"});
         },
         2, "--level"},
        {"unknown option",
         [](const fs::path &, auto &args) { args.insert(args.begin() + 2, "--frobnicate"); }, 2,
         "--frobnicate"},
        {"cache folder without --cache",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache-dir", "{TEMP}\\x"});
         },
         2, "--cache-dir requires --cache"},
        {"cache template not in a user folder",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "C:\\Apps\\{PRODUCT}"});
         },
         2, "--cache-dir 'C:\\Apps\\{PRODUCT}': must start with {CACHE_DIR}, {HOME} or {TEMP}"},
        {"cache template glued to its root",
         [](const fs::path &, auto &args) {
             // The placeholder is valid but has no separator behind it. Expanded, it would name a
             // neighbour of the user's folder and not a folder in it.
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{HOME}x"});
         },
         2, "--cache-dir '{HOME}x': must start with"},
        {"cache template rooted in the program's folder",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{PROGRAM_DIR}\\c"});
         },
         2, "--cache-dir '{PROGRAM_DIR}\\c': must start with"},
        {"cache template climbing out",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{CACHE_DIR}\\..\\x"});
         },
         2, "the level '..': '.' and '..' levels are not allowed"},
        {"cache template with a per-run value",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{TEMP}\\{PID}"});
         },
         2, "{PID} is not allowed after the first level: only {COMPANY}, {PRODUCT}, {VERSION}, "
            "{FILE_VERSION} and {PRODUCT_VERSION} are"},
        {"empty cache template",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", ""});
         },
         2, "--cache-dir: the template is empty"},
        {"cache template with a slash",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{TEMP}\\a/b"});
         },
         2, "a slash is not allowed"},
        {"cache template with an empty level",
         [](const fs::path &, auto &args) {
             // In the packer's eyes this is {TEMP}\a\\b, with nothing between the two backslashes.
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{TEMP}\\a\\\\b"});
         },
         2, "the level '': empty path level"},
        {"cache template with an open placeholder",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{TEMP}\\{PRODUCT"});
         },
         2, "a '{' is not closed"},
        {"company with a backslash, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--company", "Quar\\bel");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--company 'Quar\\bel': with --cache it names a folder: a backslash"},
        {"company with a slash, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--company", "Quar/bel");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--company 'Quar/bel': with --cache it names a folder: a slash is not allowed"},
        {"product that is a device, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--product", "Con");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--product 'Con': with --cache it names a folder: 'Con' is a reserved device name"},
        {"product with a colon, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--product", "C:Tarvolinde");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--product 'C:Tarvolinde': with --cache it names a folder: the character ':'"},
        {"company of two dots, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--company", "..");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--company '..': with --cache it names a folder: '.' and '..' levels"},
        {"company with a trailing space, cached",
         [](const fs::path &, auto &args) {
             set_option(args, "--company", "Quarbel ");
             args.insert(args.begin() + 2, "--cache");
         },
         2, "--company 'Quarbel ': with --cache it names a folder: Windows file names cannot end"},
        {"file taking the record's name, cached",
         [](const fs::path &app, auto &args) {
             write_file(app / ".OneFile-Complete", "");
             args.insert(args.begin() + 2, "--cache");
         },
         1, "app/.OneFile-Complete: the name is reserved for the launcher's completion record"},
        {"folder taking the record's name, cached",
         [](const fs::path &app, auto &args) {
             write_file(app / ".OneFile-Complete" / "inner.txt", "");
             args.insert(args.begin() + 2, "--cache");
         },
         1, "app/.OneFile-Complete: the name is reserved for the launcher's completion record"},
        {"product longer than a folder name, cached",
         [](const fs::path &, auto &args) {
             // The limit applies to one folder name, so the product is refused here although the
             // option itself allows free text; without --cache it would not become a folder.
             set_option(args, "--product", std::string(300, 'p'));
             args.insert(args.begin() + 2, "--cache");
         },
         2, "with --cache it names a folder: it is 300 UTF-16 units long; a folder name holds at most 255"},
        {"cache level longer than a folder name",
         [](const fs::path &, auto &args) {
             // 200 and 100 characters both fit into a folder name on their own. The template joins
             // them into one level of 300, so the length has to be checked after the placeholders
             // are expanded.
             set_option(args, "--company", std::string(200, 'c'));
             set_option(args, "--product", std::string(100, 'p'));
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", "{TEMP}\\{COMPANY}{PRODUCT}"});
         },
         2, "': it is 300 UTF-16 units long; a folder name holds at most 255"},
        {"cache template too deep",
         [](const fs::path &, auto &args) {
             // Each "\a" adds two units, so 2000 levels give the 4000 of the message. No single
             // level is too long; it is the sum that is refused.
             std::string deep = "{TEMP}";
             for (int level = 0; level < 2000; ++level) {
                 deep += "\\a";
             }
             args.insert(args.begin() + 2, {"--cache", "--cache-dir", deep});
         },
         2, "the levels after the first expand to 4000 UTF-16 units; at most 2756 fit"},
        {"company with a C1 control",
         [](const fs::path &, auto &args) { set_option(args, "--company", "Quar\u0085bel"); }, 2,
         "--company: the text holds a control character"},
        {"product with a C1 control",
         [](const fs::path &, auto &args) { set_option(args, "--product", "Tar\u009Bvolinde"); },
         2, "--product: the text holds a control character"},
        // /dev/zero is Linux's.
        {"icon that never ends",
         [](const fs::path &, auto &args) {
             args.insert(args.begin() + 2, {"--icon", "/dev/zero"});
         },
         1, "/dev/zero: not a regular file", Where::linux_only},
        // Windows file systems hold no FIFOs.
        {"icon that is a FIFO",
         [](const fs::path &app, auto &args) {
             mkfifo((app.parent_path() / "icon.ico").c_str(), 0600);
             args.insert(args.begin() + 2, {"--icon", (app.parent_path() / "icon.ico").string()});
         },
         1, "icon.ico: not a regular file", Where::linux_only},
        {"icon that is the output",
         [](const fs::path &app, auto &args) {
             const fs::path icon = app.parent_path() / "icon.ico";
             // A few bytes that begin like an icon file. The output names the same file, so the
             // packer has to notice that before it writes, or it would replace the user's icon
             // with the executable.
             write_file(icon, std::string("\0\0\1\0", 4));
             set_option(args, "--output", icon.string());
             args.insert(args.begin() + 2, {"--icon", icon.string()});
         },
         1, "icon.ico: the icon is the output file"},
        {"start-up image that is no image",
         [](const fs::path &app, auto &args) { add_startup_image(app, args, "GIF89a..."); }, 1,
         "splash: not a usable BMP or PNG image: it starts with neither the BMP nor the PNG "
         "signature"},
        {"start-up BMP cut off",
         [](const fs::path &app, auto &args) {
             // 30 bytes hold the 14-byte file header of a BMP but not the whole information header
             // behind it.
             add_startup_image(app, args, test_support::plain_bmp(4, 4, 0).substr(0, 30));
         },
         1, "splash: not a usable BMP or PNG image: its headers are cut off"},
        {"start-up BMP shorter than its header says",
         [](const fs::path &app, auto &args) {
             std::string bmp = test_support::plain_bmp(4, 4, 0);
             // One byte is missing from the pixels while the headers are complete and still state
             // the full size.
             add_startup_image(app, args, bmp.substr(0, bmp.size() - 1));
         },
         1, "the file is shorter than its header says"},
        {"start-up BMP too wide",
         [](const fs::path &app, auto &args) {
             // One pixel over the width limit of 960; the height is small, so the width alone
             // decides. The PNG row further down does the same for the height with 641.
             add_startup_image(app, args, test_support::plain_bmp(961, 2, 0));
         },
         1, "splash: the image is 961 x 2 pixels; a start-up image may be at most 960 x 640"},
        {"start-up BMP with no pixels",
         [](const fs::path &app, auto &args) {
             add_startup_image(app, args, test_support::plain_bmp(0, 2, 0));
         },
         1, "no pixels"},
        {"start-up PNG too high",
         [](const fs::path &app, auto &args) {
             add_startup_image(app, args, test_support::png_header(10, 641, 8, 6));
         },
         1, "splash: the image is 10 x 641 pixels"},
        {"start-up PNG with a bad bit depth",
         [](const fs::path &app, auto &args) {
             add_startup_image(app, args, test_support::png_header(10, 10, 3, 2));
         },
         1, "colour type 2 with bit depth 3"},
        {"start-up PNG cut off",
         [](const fs::path &app, auto &args) {
             // A PNG has an 8-byte signature, then the length, type and data of its first chunk.
             // 20 bytes end behind the width, before the height.
             add_startup_image(app, args, test_support::png_header(10, 10, 8, 2).substr(0, 20));
         },
         1, "its header is cut off"},
        {"start-up image too large a file",
         [](const fs::path &app, auto &args) {
             std::string png = test_support::png_header(10, 10, 8, 2);
             // One byte over 4 MiB. The header in front is that of a small, valid image, so the
             // file's size is the one thing to refuse.
             png.resize(4 * 1024 * 1024 + 1, '\0');
             add_startup_image(app, args, png);
         },
         1, "the image has 4194305 bytes; a start-up image may have at most 4194304"},
        {"start-up image missing",
         [](const fs::path &app, auto &args) {
             args.insert(args.begin() + 2,
                         {"--startup-window", (app.parent_path() / "splash").string()});
         },
         1, "splash"},
        {"unknown subcommand",
         [](const fs::path &, auto &args) { args = {args[0], "lst", "x.exe"}; }, 2,
         "Unknown subcommand 'lst'"},
        {"unknown option before the subcommand",
         [](const fs::path &, auto &args) { args.insert(args.begin() + 1, "--bogus"); }, 2,
         "Unknown option '--bogus'"},
        {"missing option",
         [](const fs::path &, auto &args) { args.erase(args.begin() + 4, args.begin() + 6); }, 2,
         "--company is required"},
    };
    for (const BadInput &c : cases) {
        if (kind == PackerKind::windows && c.where == Where::linux_only) {
            continue;
        }
        // A folder of its own for each row, so files that one row leaves beside the application
        // cannot affect the next.
        TempDir dir;
        make_fixture(dir / "app", false);
        // The output gets a folder of its own, apart from the application and the files the rows
        // add. Whatever appears in it comes from the packer, which lets the check below ask simply
        // whether it is empty.
        fs::path output = dir / "out" / "app.exe";
        fs::create_directories(output.parent_path());
        std::vector<std::string> args = pack_args(dir / "app", output);
        c.prepare(dir / "app", args);
        // Recorded after prepare, as the row's own change is part of the starting state. Some rows
        // remove the application folder or put a file in its place, so the comparison is made only
        // while it is a folder.
        std::map<std::string, std::string> app_before;
        if (fs::is_directory(dir / "app")) {
            app_before = tree_contents(dir / "app");
        }
        // TMPDIR points to the row's folder so that a temporary folder left there is found by the
        // loop at the end.
        Ran r = run_packer(kind, args, {{"TMPDIR", dir.path().string()}});
        if (fs::is_directory(dir / "app")) {
            EXPECT_EQ(tree_contents(dir / "app"), app_before) << c.what;
        }
        // real.exe exists in just the row whose output is a symbolic link, so its presence selects
        // that row.
        if (fs::exists(dir / "real.exe")) {
            EXPECT_TRUE(fs::is_symlink(dir / "link.exe")) << c.what;
            EXPECT_EQ(read_file(dir / "real.exe"), "the user's file") << c.what;
        }
        // Opening or replacing the pipe would be the failure here; it still has to be a pipe
        // afterwards.
        if (fs::exists(dir / "pipe.exe")) {
            EXPECT_EQ(fs::status(dir / "pipe.exe").type(), fs::file_type::fifo) << c.what;
        }
        EXPECT_EQ(r.status, c.exit_code) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        if (c.exit_code == 1) {
            EXPECT_EQ(r.err.rfind("onefile-pack: error: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
        }
        EXPECT_TRUE(fs::is_empty(output.parent_path())) << c.what;
        for (const auto &entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().rfind("onefile-pack-", 0), std::string::npos)
                << c.what << ": left " << entry.path();
        }
    }
}

TEST_WITH_BOTH_PACKERS(BadInputGetsOneClearLineAndLeavesNoOutput, check_bad_input)

// What an ended onefile-pack.exe left beside its output goes at the next pack, the Windows way
// of telling that its process has ended; another host's leftover stays.
TEST(CliUnderWine, WhatAnEndedPackLeftIsRemovedByTheNextPack) {
    // Plants two leftovers by hand in the form of the packer's temporary names, one with this
    // computer's name and one with another's, and packs beside them.
    REQUIRE_PACKING_TOOLS();
    use_the_sandbox_for_test_folders();
    TempDir dir;
    make_fixture(dir / "app", false);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // Wine names the computer as Linux names the host; no process has the ID 999999996.
    char host[256] = {};
    // One byte less than the array is offered, so the zero-filled buffer keeps a terminator even
    // if the name fills the rest.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string ended = std::string(".app.exe.onefile-") + host + "-999999996-abcdef";
    const std::string elsewhere = ".app.exe.onefile-another-host-999999996-abcdef";
    write_file(out / ended, "left by an ended pack");
    write_file(out / elsewhere, "left on another host");
    const Ran packed = run_packer(PackerKind::windows, pack_args(dir / "app", out / "app.exe"));
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(out)) {
        names.insert(entry.path().filename().string());
    }
    // The leftover with this host's name is gone. The other stays because a process ID says
    // nothing about processes on another computer, where its pack could still be running.
    EXPECT_EQ(names, (std::set<std::string>{"app.exe", elsewhere}));
}

TEST(Cli, PackingNeedsNoOtherProgram) {
    // Packs once normally and once with a PATH that offers no other tools, and compares the
    // results. Where strace is installed, it also counts the programs started, which catches a
    // call by absolute path that an empty PATH would not.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    ASSERT_EQ(run(pack_args(dir / "app", dir / "normal.exe")).status, 0);
    // Nothing in PATH but onefile-pack's own folder.
    Ran alone = run(pack_args(dir / "app", dir / "alone.exe"), {},
                    {{"PATH", fs::path(packer).parent_path().string()}});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(read_file(dir / "normal.exe") == read_file(dir / "alone.exe"))
        << "the two executables differ";
    // The skip comes after the comparison above, so that part has been checked on each machine,
    // with or without strace.
    if (!in_path("strace")) {
        GTEST_SKIP() << "strace is not installed: not counting the programs a pack starts";
    }
    std::vector<std::string> traced = {
        find_in_path("strace").string(), "-f", "-qq", "-e", "trace=execve", "-o",
        (dir / "trace").string()};
    std::vector<std::string> args = pack_args(dir / "app", dir / "traced.exe");
    traced.insert(traced.end(), args.begin(), args.end());
    // LeakSanitizer, in a sanitized build, refuses to run under ptrace.
    Ran r = run(traced, {}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = read_file(dir / "trace");
    // strace follows child processes with -f and writes one line per execve. The one line expected
    // is the start of the packer itself.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
    EXPECT_NE(trace.find(packer), std::string::npos) << trace;
}

TEST(Cli, LauncherImageIsLookedUpBesideTheTool) {
    // Only the tool is copied, without any launcher image beside it. The pack must fail and name a
    // path below the copy, which shows that the images are looked up from the running program's
    // place and not from the folder where it was built. No launcher image is needed for that.
    TempDir dir;
    make_fixture(dir / "app", false);
    fs::create_directories(dir / "bin");
    fs::copy_file(packer, dir / "bin/onefile-pack");
    std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
    args[0] = (dir / "bin/onefile-pack").string();
    Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bin/../lib/onefile/launcher-windowed.exe: launcher image not found"),
              std::string::npos)
        << r.err;
}

TEST(Cli, OptionsForIconChecksumLevelAndQuiet) {
    // Packs with several options at once and looks for the effect of each: no output on standard
    // error for --quiet, the checksum line in `list`, and the icon's bitmap in the executable.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    write_file(dir / "app.ico", tiny_icon());

    std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
    args.insert(args.begin() + 2, {"--icon", (dir / "app.ico").string(), "--no-checksum", "--level",
                                   "19", "--quiet"});
    Ran packed = run(args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    Ran listed = run({packer, "list", (dir / "app.exe").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\nchecksum: no\n"), std::string::npos) << listed.out;
    // The bitmap, behind the icon's directory and its one entry.
    EXPECT_NE(read_file(dir / "app.exe").find(tiny_icon().substr(6 + 16)), std::string::npos);
}

TEST(Cli, StartupWindowIsListedAndItsImageCarried) {
    // Packs with each form of the option, compares what `list` says with the totals stored in the
    // section, and then packs twice more to check that the result is repeatable and that the BMP
    // file is contained byte for byte.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    // 960 is the largest width allowed, and the PNG below has the largest width and height, so
    // both images lie exactly on the limit.
    const std::string bmp = test_support::plain_bmp(960, 2, 0x123456);
    write_file(dir / "splash.bmp", bmp);
    // Just a header with some text behind it. That the pack succeeds shows that the packer judges
    // a PNG by its header and does not decode the pixels.
    write_file(dir / "splash.png", test_support::png_header(960, 640, 16, 6) + "IDAT...");
    struct Case {
        // The image is given once with '=' and once as an argument of its own. The bare option
        // stands directly in front of --main, so the parser must not take that as the image's
        // name.
        std::vector<std::string> options;
        const char *listed;
    } cases[] = {
        {{}, "off"},
        {{"--startup-window"}, "product name"},
        {{"--startup-window=" + (dir / "splash.bmp").string()}, "image"},
        {{"--startup-window", (dir / "splash.png").string()}, "image"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
        args.insert(args.begin() + 2, c.options.begin(), c.options.end());
        Ran packed = run(args);
        ASSERT_EQ(packed.status, 0) << c.listed << ": " << packed.err;
        Ran listed = run({packer, "list", (dir / "app.exe").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\nstartup window: " + std::string(c.listed) + "\n"),
                  std::string::npos)
            << listed.out;
        // What the display counts up to: the totals that list counts from the stream.
        const std::string image = read_file(dir / "app.exe");
        // The section's start, from which the two total fields are counted.
        const size_t section =
            onefile::locate_blob(reinterpret_cast<const unsigned char *>(image.data()),
                                 image.size())
                .offset -
            payload_blob_field;
        // The numbers read from the section are put into the very lines that `list` prints. `list`
        // takes its own from the stream, so a match shows that the stored totals are right.
        const std::string totals =
            "files: " + std::to_string(load_le<uint64_t>(image, section + content_entries_field)) +
            "\nbytes: " + std::to_string(load_le<uint64_t>(image, section + content_bytes_field)) +
            "\n";
        EXPECT_NE(listed.out.find("\n" + totals), std::string::npos) << listed.out;
    }
    // The last case again: equal inputs, equal executables.
    const std::string first = read_file(dir / "app.exe");
    std::vector<std::string> args = pack_args(dir / "app", dir / "again.exe");
    args.insert(args.begin() + 2, {"--startup-window", (dir / "splash.png").string()});
    ASSERT_EQ(run(args).status, 0);
    EXPECT_TRUE(read_file(dir / "again.exe") == first);

    std::vector<std::string> with_bmp = pack_args(dir / "app", dir / "bmp.exe");
    with_bmp.insert(with_bmp.begin() + 2, "--startup-window=" + (dir / "splash.bmp").string());
    ASSERT_EQ(run(with_bmp).status, 0);
    EXPECT_NE(read_file(dir / "bmp.exe").find(bmp), std::string::npos);
}

// What a test reads of a PE32+ image: the fields the launcher's image is
// designed with, the DLLs it imports and the types of its resources.
struct ImageFacts {
    uint16_t subsystem = 0;
    uint64_t stack_reserve = 0;
    uint64_t stack_commit = 0;
    std::set<std::string> imports;
    std::set<uint32_t> resource_types;
    // Set only if the manifest directory has exactly one numbered entry and its ID is 1, the ID
    // under which Windows looks for a program's manifest.
    bool manifest_id_1 = false;
};

// Finds its way through the headers by fixed offsets: from the DOS header to the PE signature,
// then to the optional header and the section table, and through the sections to the import and
// resource directories. It throws on anything cut off, so a damaged image fails the test and is
// not read past its end.
ImageFacts read_image(const std::string &file) {
    // Reads a little-endian number of up to 8 bytes. The target starts as zero, so a shorter field
    // fills the low bytes and the rest stay zero.
    auto at = [&](uint64_t offset, size_t bytes) {
        if (offset + bytes > file.size()) {
            throw std::runtime_error("image cut off");
        }
        uint64_t value = 0;
        std::memcpy(&value, file.data() + offset, bytes);
        return value;
    };
    const uint64_t pe = at(0x3c, 4);
    // The signature takes 4 bytes and the file header 20. Within them, the number of sections is
    // at 6 and the size of the optional header at 20, which gives the start of the section table.
    const uint64_t optional = pe + 24;
    const unsigned sections = static_cast<unsigned>(at(pe + 6, 2));
    const uint64_t table = optional + at(pe + 20, 2);
    // Turns an address in the loaded image into an offset in the file. With a section at address
    // 0x1000 whose data starts at 0x200, RVA 0x1040 gives 0x240. Directories hold RVAs, so each of
    // them has to pass through here.
    auto file_offset = [&](uint64_t rva) {
        for (unsigned i = 0; i < sections; ++i) {
            uint64_t section = table + 40ull * i;
            uint64_t va = at(section + 12, 4);
            if (rva >= va && rva < va + at(section + 8, 4)) {
                return rva - va + at(section + 20, 4);
            }
        }
        throw std::runtime_error("RVA outside every section");
    };
    ImageFacts facts;
    facts.subsystem = static_cast<uint16_t>(at(optional + 68, 2));
    facts.stack_reserve = at(optional + 72, 8);
    facts.stack_commit = at(optional + 80, 8);
    // The import directory is the second of the 8-byte data directories. Its descriptors are 20
    // bytes long with the DLL's name at 12, and the list has no count but ends with a descriptor
    // whose name is 0.
    for (uint64_t descriptor = file_offset(at(optional + 112 + 8, 4)); at(descriptor + 12, 4) != 0;
         descriptor += 20) {
        facts.imports.insert(file.c_str() + file_offset(at(descriptor + 12, 4)));
    }
    const uint64_t resources = file_offset(at(optional + 112 + 16, 4));
    // A resource directory counts its named and its numbered entries separately; both kinds follow
    // its 16-byte header in one table.
    const uint64_t types = at(resources + 12, 2) + at(resources + 14, 2);
    for (uint64_t i = 0; i < types; ++i) {
        uint64_t entry = resources + 16 + 8 * i;
        uint32_t type = static_cast<uint32_t>(at(entry, 4));
        facts.resource_types.insert(type);
        if (type == 24) {
            // The top bit of an entry's offset marks a further directory and is not part of the
            // offset. What remains counts from the start of the resources, not from the start of
            // the image.
            uint64_t ids = resources + (at(entry + 4, 4) & 0x7fffffff);
            facts.manifest_id_1 = at(ids + 14, 2) == 1 && at(ids + 16, 4) == 1;
        }
    }
    return facts;
}

// Every executable carries its build's identity beside the blob, which the child role
// compares: SHA-256 of the blob, the company and the product, the same value a cache record
// holds.
TEST(Cli, EveryExecutableCarriesTheBlobsIdentity) {
    // Computes the identity a second time with sha256sum and compares it with the digits in the
    // section, once for a per-run executable and once for a cache one.
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"--cache"}}) {
        fs::path exe = dir / "app.exe";
        std::vector<std::string> args = pack_args(dir / "app", exe);
        args.insert(args.begin() + 2, options.begin(), options.end());
        Ran packed = run(args);
        ASSERT_EQ(packed.status, 0) << packed.err;
        const std::string image = read_file(exe);
        const onefile::BlobLocation blob = onefile::locate_blob(
            reinterpret_cast<const unsigned char *>(image.data()), image.size());
        const size_t section = blob.offset - onefile::payload_blob_field;
        const std::string identity =
            image.substr(section + onefile::build_identity_field, onefile::build_identity_digits);
        // The hash covers the blob, then each text in UTF-16 with a two-byte zero behind it. The
        // zeros separate the texts, so that "AB" with "C" and "A" with "BC" give different
        // identities.
        write_file(dir / "blob", image.substr(blob.offset, blob.length) + utf16le("Quarbel") +
                                     std::string(2, '\0') + utf16le("Tarvolinde") +
                                     std::string(2, '\0'));
        Ran sum = run({"/usr/bin/sha256sum", (dir / "blob").string()});
        ASSERT_EQ(sum.status, 0) << sum.err;
        EXPECT_EQ(identity, sum.out.substr(0, 64));
        Ran listed = run({packer, "list", exe.string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        // Both sides are truth values: the line is missing exactly when no option was given. A
        // per-run executable carries the identity but `list` does not show it.
        EXPECT_EQ(listed.out.find("\nidentity: ") == std::string::npos, options.empty());
        if (!options.empty()) {
            EXPECT_NE(listed.out.find("\nidentity: " + identity + "\n"), std::string::npos)
                << listed.out;
        }
    }
}

// Both kinds are the same launcher with the designed stack, manifest, version
// block and only DLLs that Windows ships; only the subsystem differs, and
// `list` names it.
TEST(Cli, ConsoleAndWindowedExecutablesDifferOnlyInTheirSubsystem) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    struct Kind {
        std::vector<std::string> option;
        uint16_t subsystem;
        const char *listed;
    };
    // 2 and 3 are the PE format's subsystem numbers for windowed and console programs. The facts
    // checked in the loop are the same for both, which is how the test shows that nothing else
    // changed.
    for (const Kind &kind :
         {Kind{{}, 2, "\nkind: windowed\n"}, Kind{{"--console"}, 3, "\nkind: console\n"}}) {
        std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
        args.insert(args.begin() + 2, kind.option.begin(), kind.option.end());
        Ran packed = run(args);
        ASSERT_EQ(packed.status, 0) << packed.err;
        const std::string image = read_file(dir / "app.exe");
        ImageFacts facts = read_image(image);
        EXPECT_EQ(facts.subsystem, kind.subsystem);
        EXPECT_EQ(facts.stack_reserve, 9863168u);
        EXPECT_EQ(facts.stack_commit, 4096u);
        // The shell and the window manager are loaded where they are needed, not by every start.
        EXPECT_EQ(facts.imports, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
        // 16 is the type of a version resource and 24 that of a manifest. No icon was given, so
        // icon types must be missing too.
        EXPECT_EQ(facts.resource_types, (std::set<uint32_t>{16, 24}));
        EXPECT_TRUE(facts.manifest_id_1);
        EXPECT_NE(image.find("<longPathAware"), std::string::npos);
        // The two zero bytes end the text, so the match is the whole key and not the beginning of
        // a longer one.
        EXPECT_NE(image.find(utf16le("CompanyName") + std::string(2, '\0')), std::string::npos);
        Ran listed = run({packer, "list", (dir / "app.exe").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(kind.listed), std::string::npos) << listed.out;
    }
}

// A program main is packed as one, of its own kind unless an option says otherwise, and both
// `list` and the summary say so.
TEST(Cli, AProgramMainGivesTheExecutableItsKind) {
    REQUIRE_PACKING_TOOLS();
    TempDir dir;
    make_fixture(dir / "app", false);
    struct Case {
        uint16_t subsystem;
        std::vector<std::string> option;
        const char *kind;
    };
    for (const Case &c : {Case{3, {}, "console"}, Case{2, {}, "windowed"},
                          Case{3, {"--windowed"}, "windowed"}, Case{2, {"--console"}, "console"}}) {
        // Without the DLL flag the file is a program, and its subsystem field is what the packer
        // takes the kind from. The export name is empty because a program need not export
        // run_code.
        write_file(dir / "app" / "tool.exe", fake_library("", 4096, 0x8664, false, c.subsystem));
        std::vector<std::string> args = pack_args(dir / "app", dir / "app.exe");
        // Done before the insertion in the next line; afterwards index 3 could hold something
        // else.
        args[3] = "tool.exe";
        args.insert(args.begin() + 2, c.option.begin(), c.option.end());
        Ran packed = run(args);
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_NE(packed.err.find(std::string(c.kind) + " executable"), std::string::npos)
            << packed.err;
        EXPECT_NE(packed.err.find("(main: program)"), std::string::npos) << packed.err;
        // Compared with the field in the finished file and not just with the messages, so a right
        // text over a wrong header would still fail.
        EXPECT_EQ(read_image(read_file(dir / "app.exe")).subsystem,
                  std::string(c.kind) == "console" ? 3 : 2);
        Ran listed = run({packer, "list", (dir / "app.exe").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\nkind: " + std::string(c.kind) + "\nmain: program\n"),
                  std::string::npos)
            << listed.out;
    }
    // A library main stays one, windowed unless --console says otherwise.
    Ran packed = run(pack_args(dir / "app", dir / "app.exe"));
    ASSERT_EQ(packed.status, 0) << packed.err;
    Ran listed = run({packer, "list", (dir / "app.exe").string()});
    EXPECT_NE(listed.out.find("\nkind: windowed\nmain: library\n"), std::string::npos)
        << listed.out;
    std::vector<std::string> both = pack_args(dir / "app", dir / "app.exe");
    // The two options contradict each other, so the command line is refused with status 2 before
    // anything is packed.
    both.insert(both.begin() + 2, {"--console", "--windowed"});
    EXPECT_EQ(run(both).status, 2);
}

// The Windows side's test programs (tests/harness): the console program main without
// resources, and the same with a version block and icons of its own
// (test_program_resources.rc).
const fs::path harness_dir = ONEFILE_HARNESS_DIR;
const fs::path harness_sources = fs::path(ONEFILE_SOURCE_DIR) / "tests" / "harness";
const char plain_program[] = "test_program_console.exe";
const char resource_program[] = "test_program_resources.exe";

#define REQUIRE_TEST_PROGRAMS()                                                                    \
    do {                                                                                           \
        REQUIRE_PACKING_TOOLS();                                                                   \
        for (const char *program : {plain_program, resource_program}) {                            \
            if (!fs::exists(harness_dir / program)) {                                              \
                GTEST_SKIP() << "no test program at " << harness_dir / program;                    \
            }                                                                                      \
        }                                                                                          \
    } while (0)

// Replaces the one place of `from` in `bytes` with `to`, of the same length.
void patch(std::string &bytes, const std::string &from, const std::string &to) {
    // Changes one text inside a finished file. The lengths have to be equal because the offsets
    // stored elsewhere in the file would no longer fit otherwise, and the text has to occur once
    // so that the damage lands where the case means it.
    const size_t at = bytes.find(from);
    // The second search starts one byte behind the first match, so it would find an overlapping
    // one too.
    if (at == std::string::npos || bytes.find(from, at + 1) != std::string::npos ||
        from.size() != to.size()) {
        throw std::runtime_error("no single place to patch");
    }
    bytes.replace(at, from.size(), to);
}

// The leaves of one type, in directory order.
std::vector<ResourceLeaf> leaves_of(const std::string &file, uint32_t type) {
    // Filters the flat list that file_resources makes of the resource tree. The order is kept
    // because the callers rely on front() being the first entry in the directory.
    std::vector<ResourceLeaf> out;
    for (const ResourceLeaf &leaf : file_resources(file)) {
        if (leaf.type == type) {
            out.push_back(leaf);
        }
    }
    return out;
}

std::string leaf_data(const std::string &file, const ResourceLeaf &leaf) {
    return file.substr(leaf.data, leaf.size);
}

// The icon of a file: its first group's data, then the data of each image the group names.
std::vector<std::string> icon_of(const std::string &file) {
    // 14 is the type of an icon group and 3 that of a single icon image. An empty result means
    // that the file has no icon.
    const std::vector<ResourceLeaf> groups = leaves_of(file, 14);
    if (groups.empty()) {
        return {};
    }
    const std::string group = leaf_data(file, groups.front());
    std::vector<std::string> icon = {group};
    // A group has a 6-byte header with the count at 4, then entries of 14 bytes with the image's
    // ID at 12. An .ico file has 16-byte entries with an offset in that place, so the two forms
    // cannot be compared directly.
    for (unsigned i = 0; i < load_le<uint16_t>(group, 4); ++i) {
        const uint16_t id = load_le<uint16_t>(group, 6 + 14 * i + 12);
        for (const ResourceLeaf &image : leaves_of(file, 3)) {
            // An ID without an image adds nothing, so the result is shorter than the group's count
            // says; callers that need the images check the size.
            if (image.name == id) {
                icon.push_back(leaf_data(file, image));
            }
        }
    }
    return icon;
}

// A build text as the executable's payload section holds it (UTF-16, zero-terminated).
std::string build_text(const std::string &image, size_t field) {
    // The field is counted from the section's start, like the lengths in the tests above. The text
    // is read unit by unit up to its terminating zero.
    const BlobLocation blob =
        locate_blob(reinterpret_cast<const unsigned char *>(image.data()), image.size());
    std::u16string text;
    for (size_t at = blob.offset - payload_blob_field + field; load_le<uint16_t>(image, at) != 0;
         at += 2) {
        text += load_le<uint16_t>(image, at);
    }
    return *utf16_to_utf8(text);
}

// Unless an option gives them, a program main gives the executable its version block's company,
// product and file version and its icon, each checked as a given one; a library main gives
// nothing. What the program gives is said in a note.
TEST(Cli, AProgramMainsResourcesAreTheDefaults) {
    // A table of cases over two harness programs: some are damaged in memory first, then packed
    // with or without options. Successful packs are checked in the finished file for the three
    // texts, the version numbers and the icon; failed ones must give a single line and no output.
    REQUIRE_TEST_PROGRAMS();
    enum class Icon { program, given, none };
    struct Case {
        const char *what;
        const char *main;
        // Works on the bytes of the program before it is written into the application folder. A
        // null entry leaves the program as it was built.
        std::function<void(std::string &program)> damage;
        std::vector<std::string> options;
        int status;
        std::string message; // on standard error: the note or the error
        const char *company = nullptr, *product = nullptr, *version = nullptr;
        // Where the executable's icon must come from: the program, the --icon file, or nowhere.
        Icon icon = Icon::program;
    };
    const std::string from =
        std::string(" (from the version resource of app/") + resource_program + ")";
    const std::string damaged =
        std::string("app/") + resource_program + ": the main's resources are damaged: ";
    const std::string other_icon = (harness_sources / "test_program_other.ico").string();
    const std::string all_texts_note = "onefile-pack: note: from app/" +
                                       std::string(resource_program) +
                                       ": --company 'Vesterhav Ørsted', --product 'Lindwurm', "
                                       "--app-version 3.14.159.2653, its icon\n";
    auto no_signature = [](std::string &program) {
        // These four bytes are the signature 0xFEEF04BD in little-endian order, which opens the
        // fixed part of a version resource.
        patch(program, "\xBD\x04\xEF\xFE", std::string(4, '\0'));
    };
    auto missing_image = [](std::string &program) {
        // The first group's first entry follows the 6-byte header, and its image ID is at 12
        // within it.
        const size_t id = leaves_of(program, 14).front().data + 6 + 12;
        ASSERT_EQ(load_le<uint16_t>(program, id), 1u);
        // No image in the file has this ID, which is the number the expected message names. The
        // next line of the file stays as it is, so the group itself is still well formed.
        store_le<uint16_t>(program, id, 99);
    };
    // With all three texts given, the packer has no need of the version resource. The damaged one
    // is then no obstacle, as the cases that use this list show.
    const std::vector<std::string> given = {"--company",  "Quarbel",       "--product",
                                            "Tarvolinde", "--app-version", "1.0.0.0"};
    const Case cases[] = {
        {"everything from the program",
         resource_program,
         nullptr,
         {},
         0,
         all_texts_note,
         "Vesterhav Ørsted",
         "Lindwurm",
         "3.14.159.2653"},
        {"company given",
         resource_program,
         nullptr,
         {"--company", "Quarbel"},
         0,
         "from app/" + std::string(resource_program) +
             ": --product 'Lindwurm', --app-version 3.14.159.2653, its icon\n",
         "Quarbel",
         "Lindwurm",
         "3.14.159.2653"},
        {"product given",
         resource_program,
         nullptr,
         {"--product", "Tarvolinde"},
         0,
         ": --company 'Vesterhav Ørsted', --app-version 3.14.159.2653, its icon\n",
         "Vesterhav Ørsted",
         "Tarvolinde",
         "3.14.159.2653"},
        {"version given",
         resource_program,
         nullptr,
         {"--app-version", "1.2.3.4"},
         0,
         ": --company 'Vesterhav Ørsted', --product 'Lindwurm', its icon\n",
         "Vesterhav Ørsted",
         "Lindwurm",
         "1.2.3.4"},
        {"icon given",
         resource_program,
         nullptr,
         {"--icon", other_icon},
         0,
         "--app-version 3.14.159.2653\n",
         "Vesterhav Ørsted",
         "Lindwurm",
         "3.14.159.2653",
         Icon::given},
        {"no translation: the first table",
         resource_program,
         [](std::string &program) {
             // A changed last letter keeps the length and makes the key unknown, so the packer
             // cannot tell which text table is meant and takes the first. The version is still the
             // program's, since it comes from the fixed numbers and not from a table.
             patch(program, utf16le(u"Translation"), utf16le(u"Translatiom"));
         },
         {},
         0,
         "--company 'Falsche Tabelle', --product 'Falsche Tabelle'",
         "Falsche Tabelle",
         "Falsche Tabelle",
         "3.14.159.2653"},
        {"company refused",
         resource_program,
         [](std::string &program) {
             // The first letter becomes a control character. The text from the program has to pass
             // the same check as a typed one, and the message adds where it came from, as the user
             // never typed it.
             patch(program, utf16le(u"Vesterhav"), utf16le(u"\u0007esterhav"));
         },
         {},
         2,
         "--company: the text holds a control character" + from},
        {"product refused as a folder name, cached",
         resource_program,
         [](std::string &program) { patch(program, utf16le(u"Lindwurm"), utf16le(u"Lind/urm")); },
         {"--cache"},
         2,
         "--product 'Lind/urm': with --cache it names a folder: a slash is not allowed" + from},
        {"no CompanyName in the table",
         resource_program,
         [](std::string &program) {
             // The key occurs in more than one table, so its name alone would not be a single
             // place. The four zero bytes, the key's terminator and the padding, together with the
             // value behind them pick the table whose company starts with "Vesterhav".
             const std::string tail = std::string(4, '\0') + utf16le(u"Vesterhav");
             patch(program, utf16le(u"CompanyName") + tail, utf16le(u"CompanyNamf") + tail);
         },
         {},
         2,
         "--company is required: the version resource of app/" + std::string(resource_program) +
             " has no CompanyName"},
        {"no version resource",
         plain_program,
         nullptr,
         {},
         2,
         "--company is required: app/" + std::string(plain_program) + " has no version resource"},
        {"no version resource, texts given", plain_program, nullptr, given, 0, "wrote", "Quarbel",
         "Tarvolinde", "1.0.0.0", Icon::none},
        {"fixed file information damaged",
         resource_program,
         no_signature,
         {},
         1,
         damaged + "the fixed file information of its version resource has no signature"},
        {"fixed file information damaged, texts given", resource_program, no_signature, given, 0,
         "its icon\n", "Quarbel", "Tarvolinde", "1.0.0.0"},
        {"icon group names no image",
         resource_program,
         missing_image,
         {},
         1,
         damaged + "its first icon group names image 99, which it does not hold"},
        {"icon group names no image, icon given",
         resource_program,
         missing_image,
         {"--icon", other_icon},
         0,
         "--app-version 3.14.159.2653\n",
         "Vesterhav Ørsted",
         "Lindwurm",
         "3.14.159.2653",
         Icon::given},
        {"resource directories that share their entries", resource_program,
         [](std::string &program) {
             // Every id of the icon groups leads to one directory of languages that all lead to
             // one data entry: more resources than the file could hold.
             const pe::Image image(reinterpret_cast<const unsigned char *>(program.data()),
                                   program.size());
             const uint32_t rva =
                 image.directory(pe::image_directory_entry_resource).virtual_address;
             // The offsets inside a resource directory count from its start, so everything below
             // is written relative to this place in the file.
             const size_t at = *image.file_offset(rva);
             // The layout is one root directory with a single entry (16 + 8 = 24 bytes), then 400
             // IDs, then 400 languages, then one data entry: 24, 3240 and 6456. A few kilobytes
             // thus describe 400 x 400 = 160000 resources, which a reader that follows each path
             // would collect one by one.
             const uint32_t count = 400, ids = 24, languages = ids + 16 + 8 * count;
             const uint32_t data = languages + 16 + 8 * count;
             auto directory = [&](size_t where, uint32_t entries) {
                 // Clearing the 16-byte header also sets the count of named entries to zero; the
                 // count of numbered ones is at 14.
                 program.replace(at + where, 16, std::string(16, '\0'));
                 store_le<uint16_t>(program, at + where + 14, static_cast<uint16_t>(entries));
             };
             directory(0, 1);
             store_le<uint32_t>(program, at + 16, 14);
             // The top bit says that the offset leads to another directory and not to data.
             store_le<uint32_t>(program, at + 20, 0x80000000u | ids);
             directory(ids, count);
             directory(languages, count);
             for (uint32_t i = 0; i < count; ++i) {
                 store_le<uint32_t>(program, at + ids + 16 + 8 * i, i + 1);
                 // Each ID gets a number of its own but the same target. This sharing is what
                 // multiplies the resources without taking up space.
                 store_le<uint32_t>(program, at + ids + 20 + 8 * i, 0x80000000u | languages);
                 store_le<uint32_t>(program, at + languages + 16 + 8 * i, i);
                 store_le<uint32_t>(program, at + languages + 20 + 8 * i, data);
             }
             // The data entry itself is valid, an address inside the file and a size of 16. The
             // refusal must therefore come from the number of resources and not from their data.
             store_le<uint32_t>(program, at + data, rva);
             store_le<uint32_t>(program, at + data + 4, 16);
         },
         given, 1, damaged + "its resource directory lists more resources than it holds"},
        {"version resource outside the file",
         resource_program,
         [](std::string &program) {
             // A data entry starts with the address and has the size at 4. This size reaches far
             // beyond the end of the file.
             store_le<uint32_t>(program, leaves_of(program, 16).front().entry + 4, 0x7FFFFFFF);
         },
         {},
         1,
         damaged + "the data of a resource lies outside the file"},
    };
    const std::string program_file = read_file(harness_dir / resource_program);
    // The fixture: the group known by a name comes first, before the one with id 1.
    ASSERT_EQ(leaves_of(program_file, 14).size(), 2u);
    ASSERT_NE(leaves_of(program_file, 14).front().name & 0x80000000u, 0u);
    const std::vector<std::string> program_icon = icon_of(program_file);
    // The group's data and two images. The cases that keep the program's icon compare with this
    // list.
    ASSERT_EQ(program_icon.size(), 3u);
    const std::string given_ico = read_file(other_icon);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string program = read_file(harness_dir / c.main);
        if (c.damage) {
            c.damage(program);
        }
        write_file(dir / "app" / c.main, program);
        write_file(dir / "app" / "data.txt", "beside the program\n");
        const fs::path exe = dir / "out.exe";
        // pack_args would give the company, product and version, which are exactly what most cases
        // leave out, so the list is built here.
        std::vector<std::string> args = {packer, "pack",     "--main",
                                         c.main, "--output", exe.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A relative name with the test's folder as working directory. The messages then contain
        // "app/..." without the temporary path, and the table can state them in full.
        args.push_back("app");
        Ran packed = run(args, dir.path());
        EXPECT_EQ(packed.status, c.status) << packed.err;
        EXPECT_NE(packed.err.find(c.message), std::string::npos) << packed.err;
        if (c.status != 0) {
            EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
            EXPECT_FALSE(fs::exists(exe));
            continue;
        }
        const std::string image = read_file(exe);
        EXPECT_EQ(build_text(image, company_name_field), c.company);
        EXPECT_EQ(build_text(image, product_name_field), c.product);
        EXPECT_EQ(build_text(image, version_text_field), c.version);
        // The version block's numbers follow the version text.
        unsigned v[4];
        // The text is taken apart again because the version block also holds the version as four
        // 16-bit numbers, and those have to agree with it.
        ASSERT_EQ(std::sscanf(c.version, "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]), 4);
        std::string numbers;
        // Signature, structure version, then two numbers per word. For 3.14.159.2653 the last two
        // words are 0x0003000E and 0x009F0A5D. Searching for all four in a row finds the file
        // version and not a similar number elsewhere.
        for (uint32_t field : {0xFEEF04BDu, 0x00010000u, v[0] << 16 | v[1], v[2] << 16 | v[3]}) {
            append_le<uint32_t>(numbers, field);
        }
        EXPECT_NE(leaf_data(image, leaves_of(image, 16).at(0)).find(numbers), std::string::npos);
        const std::vector<std::string> icon = icon_of(image);
        switch (c.icon) {
        case Icon::program:
            EXPECT_EQ(icon, program_icon);
            break;
        case Icon::given:
            // One group and one image, so the program's own two images have not been mixed in.
            ASSERT_EQ(icon.size(), 2u);
            // Behind the 6-byte directory and one 16-byte entry, the rest of the .ico file is the
            // image itself.
            EXPECT_EQ(icon[1], given_ico.substr(22));
            break;
        case Icon::none:
            EXPECT_TRUE(icon.empty());
            break;
        }
    }
}

// What a program main gives is exactly what the options give: the same executable, byte for
// byte, as packing with its texts and its icon's .ico file.
TEST(Cli, AProgramMainsDefaultsPackAsTheOptionsTheyStandFor) {
    REQUIRE_TEST_PROGRAMS();
    TempDir dir;
    write_file(dir / "app" / resource_program, read_file(harness_dir / resource_program));
    std::vector<std::string> args = {packer,
                                     "pack",
                                     "--quiet",
                                     "--main",
                                     resource_program,
                                     "--output",
                                     (dir / "defaults.exe").string(),
                                     (dir / "app").string()};
    Ran defaults = run(args);
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    // --quiet silences the note about what the program gave, as well as the summary.
    EXPECT_EQ(defaults.err, "");
    // Index 6 is the output's value in the list above, and it is changed before the insertion at
    // index 2 moves it.
    args[6] = (dir / "options.exe").string();
    // The texts are the ones the harness program holds in its version resource. If that resource
    // changes, these and the table in the test above have to follow.
    args.insert(args.begin() + 2,
                {"--company", "Vesterhav Ørsted", "--product", "Lindwurm", "--app-version",
                 "3.14.159.2653", "--icon", (harness_sources / "test_program.ico").string()});
    Ran options = run(args);
    ASSERT_EQ(options.status, 0) << options.err;
    EXPECT_TRUE(read_file(dir / "defaults.exe") == read_file(dir / "options.exe"));
}

// For the same inputs onefile-pack.exe writes the bytes that the Linux onefile-pack writes.
TEST(CliUnderWine, WritesTheSameBytesAsTheLinuxPacker) {
    // Packs each case with both packers from the same folder and compares the files. The cases
    // cover a library and a program main, texts taken from the program, a cache location and an
    // icon, so each of these parts has to be written alike on both systems.
    REQUIRE_TEST_PROGRAMS();
    use_the_sandbox_for_test_folders();
    TempDir dir;
    fs::copy(ONEFILE_EXAMPLE_APP, dir / "example", fs::copy_options::recursive);
    for (const char *program : {plain_program, resource_program}) {
        fs::create_directories(dir / program);
        // Both programs get the same name, as the main's name is part of what is packed; the
        // case's folder tells them apart.
        fs::copy_file(harness_dir / program, dir / program / "tool.exe");
        write_file(dir / program / "data" / "notes.txt", "beside the program\n");
    }
    write_file(dir / "app.ico", tiny_icon());
    struct Case {
        const char *what;
        const char *folder;
        const char *main;
        std::vector<std::string> options;
        bool given_texts = true; // else the program main's version block gives them
    };
    const Case cases[] = {
        {"the example", "example", "tarvolinde.dll", {}},
        {"a program main", plain_program, "tool.exe", {}},
        {"a program main giving its texts and icon", resource_program, "tool.exe", {}, false},
        {"a cache executable",
         "example",
         "tarvolinde.dll",
         {"--cache", "--cache-dir", "{HOME}\\Quarbel\\{PRODUCT}"}},
        {"a console one with an icon",
         "example",
         "tarvolinde.dll",
         {"--console", "--icon", (dir / "app.ico").string()}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = pack_args(dir / c.folder, dir / "linux.exe");
        set_option(args, "--main", c.main);
        if (!c.given_texts) {
            for (const char *option : {"--company", "--product", "--app-version"}) {
                // The options are found by name and removed with their values, so this does not
                // depend on their positions. Without them the packer has to read the texts from
                // the program.
                const auto at = std::find(args.begin(), args.end(), option);
                args.erase(at, at + 2);
            }
        }
        args.insert(args.begin() + 2, c.options.begin(), c.options.end());
        const Ran on_linux = run_packer(PackerKind::linux_host, args);
        ASSERT_EQ(on_linux.status, 0) << c.what << ": " << on_linux.err;
        // Only the output's name differs between the two runs, and it must not appear in the
        // result.
        set_option(args, "--output", (dir / "windows.exe").string());
        const Ran on_windows = run_packer(PackerKind::windows, args);
        ASSERT_EQ(on_windows.status, 0) << c.what << ": " << on_windows.err;
        // Not EXPECT_EQ: a difference would print both executables.
        const bool same = read_file(dir / "linux.exe") == read_file(dir / "windows.exe");
        EXPECT_TRUE(same) << c.what << ": onefile-pack.exe wrote other bytes";
    }
}

void check_help_and_usage(PackerKind kind) {
    // Each help page must succeed and list the exit codes on standard output. Three incomplete
    // command lines, with no subcommand, an unknown one and `list` without a file, must give
    // status 2.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                 {"pack", "--help"},
                                                 {"list", "--help"},
                                                 {"extract", "--help"}}) {
        std::vector<std::string> argv = {packer};
        argv.insert(argv.end(), args.begin(), args.end());
        Ran r = run_packer(kind, argv);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << r.out;
    }
    Ran pack_help = run_packer(kind, {packer, "pack", "--help"});
    for (const char *option :
         {"--main", "--company", "--product", "--app-version", "--output", "--level", "--threads",
          "--no-checksum", "--console", "--icon", "--quiet"}) {
        EXPECT_NE(pack_help.out.find(option), std::string::npos) << option;
    }
    Ran version = run_packer(kind, {packer, "--version"});
    EXPECT_EQ(version.status, 0);
    // A search for a prefix at position 0; the version number behind it is left open so that a new
    // version does not break the test.
    EXPECT_EQ(version.out.rfind("onefile-pack ", 0), 0u) << version.out;
    EXPECT_EQ(run_packer(kind, {packer}).status, 2);
    EXPECT_EQ(run_packer(kind, {packer, "frobnicate"}).status, 2);
    EXPECT_EQ(run_packer(kind, {packer, "list"}).status, 2);
}

TEST_WITH_BOTH_PACKERS(HelpVersionAndUsage, check_help_and_usage)

// The defaults are stated once in the packer; the help text is made from them
// and the user's documentation must agree.
TEST(Cli, HelpAndDocumentationShowTheDefaults) {
    // Compares three places with the constants of the packer: the help text, the table in the
    // documentation, and the defaults compiled into this test.
    Ran help = run({packer, "pack", "--help"});
    std::string docs = read_file(fs::path(ONEFILE_SOURCE_DIR) / "docs" / "packing.md");
    // Returns the table row of one option, from the newline in front of it to the next one. A
    // missing row gives an empty text, in which the searches below find nothing, so the test fails
    // instead of reading some other line.
    auto row = [&](const std::string &option) {
        size_t at = docs.find("\n| `" + option + "` |");
        return at == std::string::npos ? std::string()
                                       : docs.substr(at, docs.find('\n', at + 1) - at);
    };
    std::string level = std::to_string(default_level);
    std::string threads = std::to_string(default_threads);
    EXPECT_NE(help.out.find("(default " + level + ")"), std::string::npos) << help.out;
    EXPECT_NE(row("--level N").find("default " + level + " "), std::string::npos);
    EXPECT_NE(help.out.find("every core (default " + threads + ")"), std::string::npos) << help.out;
    EXPECT_NE(row("--threads N").find(threads + ", the default, means one per core"),
              std::string::npos);
    // The texts checked behind this say that the checksum is on, so they are right only while the
    // constant is true. Changing the default stops the test here and points to both texts.
    ASSERT_TRUE(default_checksum);
    EXPECT_NE(help.out.find("it is on by default"), std::string::npos) << help.out;
    EXPECT_NE(row("--no-checksum").find("It is on by default"), std::string::npos);
}

} // namespace
} // namespace onefile::test

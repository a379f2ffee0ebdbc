// A real command-line program as the main: zstd's own, built from Debian's source as the
// benchmarks build it, packed with no option about its kind.

#include "support.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// The packed zstd.exe, in the test's own folder.
fs::path pack_zstd(const Scratch &scratch) {
    // The folder holds nothing but zstd.exe and stays in place after packing, because the
    // exit-code test also runs this unpacked copy.
    const fs::path app = scratch.root / "zstd_app";
    fs::create_directories(app);
    fs::copy_file(ONEFILE_E2E_ZSTD_PROGRAM, app / "zstd.exe");
    const fs::path packed = scratch.root / "zstd_packed.exe";
    pack_app(app, "zstd.exe", packed);
    return packed;
}

// Between single quotes the shell takes every character literally except the quote itself, so a
// quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Each word is quoted by itself and followed by a blank, so the caller can append options
// directly.
std::string wine_line(const fs::path &program) {
    std::string line;
    for (const std::string &word : test_support::wine_command(program)) {
        line += shell_quoted(word) + " ";
    }
    return line;
}

TEST(ZstdProgram, TakesTheConsoleKindAndPipesDataThroughWhole) {
    Scratch scratch = make_scratch();
    const fs::path packed = pack_zstd(scratch);
    Ran listed = run_program({ONEFILE_E2E_PACKER, "list", packed.string()});
    EXPECT_NE(listed.out.find("\nkind: console\nmain: program\n"), std::string::npos) << listed.out;

    // Three MiB that hardly compress and one MiB that compresses to almost nothing, together far
    // more than a pipe buffer holds.
    const std::string data = random_bytes(3 << 20, 11) + std::string(1 << 20, 'z');
    write_file(scratch.root / "in.bin", data);
    const std::string zstd = wine_line(packed);
    const std::string pipeline = zstd + "-q -c < " +
                                 shell_quoted((scratch.root / "in.bin").string()) + " | " + zstd +
                                 "-q -d -c > " + shell_quoted((scratch.root / "out.bin").string());
    Ran piped = run_program({"/bin/sh", "-c", pipeline});
    // The shell returns the status of the last command only, the decompressor; the comparison
    // below covers the compressing side.
    ASSERT_EQ(piped.status, 0) << piped.out;
    // Compared as a bool, so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(read_file(scratch.root / "out.bin") == data);
}

// A bad input gets the code zstd gives unpacked.
TEST(ZstdProgram, ExitCodeOnABadInputIsTheProgramsOwn) {
    Scratch scratch = make_scratch();
    const fs::path packed = pack_zstd(scratch);
    write_file(scratch.root / "bad.zst", "this is no zstd frame\n");
    const std::u16string arguments =
        u"-q -d -f \"" + utf16(windows_path(scratch.root / "bad.zst")) + u"\" -o NUL";
    Result unpacked =
        run_harness(app_request_at(scratch.root / "zstd_app" / "zstd.exe", arguments, scratch));
    ASSERT_TRUE(unpacked.exit_code.has_value()) << unpacked.report;
    // Without this check, two runs that both succeed would satisfy the comparison below.
    EXPECT_NE(*unpacked.exit_code, 0u) << unpacked.report;
    Result result = run_harness(app_request_at(packed, arguments, scratch));
    EXPECT_EQ(result.exit_code, unpacked.exit_code) << result.report;
    EXPECT_EQ(result.err, unpacked.err);
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

} // namespace
} // namespace e2e

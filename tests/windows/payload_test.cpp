/*
 * Packs records into compressed blobs in memory, opens them as the launcher's payload and compares
 * what is read or unpacked with what went in. One blob is open at a time: opening another replaces
 * the bytes the reader points into. Tests of unpacking work in a scratch directory of their own
 * and read the files back from disk. Broken blobs and names that must be refused end the process
 * with exit code 2, so these cases run in the child process of EXPECT_EXIT. The last tests cover
 * the creation of directories and the cache that remembers them.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/messages.h"
#include "payload/payload.h"
#include "support/payload_blob.hpp"
#include "test_support.h"

namespace {

using test_support::blob_around_frame;

// Read and record sizes in the tests are placed just below, at and just above this size, where a
// piece of data is split between two decompression steps.
constexpr size_t window = 128 * 1024;

// The same size and seed give the same bytes, so a test can build the expected content again with
// a second call instead of keeping it.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(generator() % 7); // compressible, not trivially
    }
    return bytes;
}

// The blob must outlive the reader, which points into it.
std::string current_blob;

// The blob is copied before its address is handed over, so callers may pass a temporary. The
// source has to be set before the payload is opened, and a new call ends the use of the blob
// before it.
void open_blob(const std::string &blob) {
    current_blob = blob;
    set_payload_source(reinterpret_cast<const unsigned char *>(current_blob.data()),
                       current_blob.size());
    open_payload();
}

std::string read_bytes(size_t count) {
    std::string out(count, '\0');
    read_payload(out.data(), count);
    return out;
}

// Each pattern is a cycle of read sizes: {1, window, 2, 5} makes large reads start at odd places
// in the decompressed data. The blob is opened again for each pattern, which puts the reader back
// at the start.
TEST(PayloadReader, DeliversTheStreamWhateverTheReadSizes) {
    const std::string stream = random_bytes(5 * window + 12345, 1);
    const std::vector<std::vector<size_t>> patterns = {
        {1}, {2}, {8}, {window - 1}, {window}, {window + 1}, {3 * window + 7}, {1, window, 2, 5},
    };
    for (const auto &pattern : patterns) {
        open_blob(make_blob(stream));
        std::string read;
        for (size_t i = 0; read.size() < stream.size(); i++) {
            // The last read is cut to what is left, since asking for more is an error. The stream
            // has 667705 bytes: with reads of 3 * window + 7 = 393223, the second one asks for
            // 274482.
            const size_t count = std::min(pattern[i % pattern.size()], stream.size() - read.size());
            read += read_bytes(count);
        }
        EXPECT_EQ(read, stream) << "first read size " << pattern[0];
    }
}

TEST(PayloadReader, ReadingPastTheFrameIsADecodeError) {
    EXPECT_EXIT(
        {
            open_blob(make_blob("short"));
            read_bytes(6);
        },
        testing::ExitedWithCode(2), "");
}

TEST(PayloadReader, WrongMagicIsRefusedBeforeAnythingElse) {
    std::string blob = make_blob("x");
    // Changes the first of the three bytes in front of the compressed frame. The statement does no
    // more than open the blob, so the refusal must come from opening and not from a later read.
    blob[0] = 'K';
    EXPECT_EXIT(open_blob(blob), testing::ExitedWithCode(2), "");
}

class Unpack : public testing::Test {
  protected:
    void SetUp() override {
        scratch = make_scratch_directory();
        // This directory is named but not created, because unpacking refuses one that already
        // holds its file. The run of A in the name is what the collision test looks for in the
        // error message.
        directory = scratch + L"\\onefile_1_000000_AAAAAAAAAAA";
    }
    void TearDown() override {
        remove_tree(scratch);
    }
    // With false the payload is unpacked to disk and no path comes back, hence the nullptr; with
    // true the call returns the path of the first name.
    void unpack(const std::vector<Entry> &entries) {
        open_blob(make_blob(make_stream(entries)));
        EXPECT_EQ(unpack_payload(directory.c_str(), false), nullptr);
    }
    std::wstring scratch;
    std::wstring directory;
};

TEST_F(Unpack, WritesEveryRecordBelowTheDirectory) {
    const std::vector<Entry> entries = {
        {L"main.dll", random_bytes(3 * window + 5, 2)},
        {L"empty.txt", ""},
        {L"a\\b\\c\\deep.bin", random_bytes(100, 3)},
        {L"a\\b\\sibling.bin", "sibling"},
        {L"\u00fcber\\\u4e2d\u6587.txt", "non-ASCII"},
        {L"replaced.txt", "first version, longer"},
        {L"replaced.txt", "second"},
    };
    unpack(entries);
    // The loop stops before the last two entries, which share a name and cannot both be on disk.
    // The first version is longer than the second, so a file rewritten without being shortened
    // would keep a tail and fail the check below.
    for (size_t i = 0; i + 2 < entries.size(); i++) {
        EXPECT_EQ(read_file(directory + L"\\" + entries[i].name), entries[i].content);
    }
    EXPECT_EQ(read_file(directory + L"\\replaced.txt"), "second");
}

TEST_F(Unpack, RecordsStraddlingDecompressionStepsArriveIntact) {
    // The first record's header takes 4 + 8 bytes for the name "m"; place the
    // second record's name, size and content across the window boundary.
    for (size_t before = window - 20; before <= window + 2; before += 3) {
        // Every pass needs an unpack directory that does not exist yet, so the fixture's set-up
        // and tear-down are called by hand around it.
        SetUp();
        // Taking off the 12 header bytes makes the second record begin exactly at offset before.
        // The passes move that start from 20 bytes ahead of the window boundary to one byte behind
        // it, in steps of 3.
        const size_t first_size = before - 12;
        unpack({{L"m", random_bytes(first_size, 4)},
                {L"second name.bin", random_bytes(40, 5)},
                {L"third", random_bytes(window + 3, 6)}});
        EXPECT_EQ(read_file(directory + L"\\second name.bin"), random_bytes(40, 5)) << before;
        EXPECT_EQ(read_file(directory + L"\\third"), random_bytes(window + 3, 6)) << before;
        TearDown();
    }
}

// The writers take a file's content in slots of 256 KiB: sizes around a slot
// and around the window, interleaved with many small files; then one name
// written again and again, in other cases too, right behind large files that
// keep the writers busy: the last record of each name is what stays.
TEST_F(Unpack, ManyRecordsOfEverySizeArriveIntactAndInStreamOrder) {
    constexpr size_t slot = 256 * 1024;
    const size_t sizes[] = {0,        1,    window - 1, window,       window + 1,
                            slot - 1, slot, slot + 1,   3 * slot + 17};
    std::vector<Entry> entries = {{L"main.dll", "main"}};
    for (int round = 0; round < 3; round++) {
        // The file name depends on i alone while the seed also depends on the round, so each round
        // writes the same nine files with other content and the third round's must remain.
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            entries.push_back({L"sized\\" + std::to_wstring(i) + L".bin",
                               random_bytes(sizes[i], static_cast<unsigned>(10 * round + i))});
            // The numbers never repeat: i * 20 + small is at most 179, well below the 1000 between
            // rounds. Sizes run from 0 to 950 bytes, so empty files are among them.
            for (int small = 0; small < 20; small++) {
                entries.push_back({L"small\\" + std::to_wstring(small % 4) + L"\\" +
                                       std::to_wstring(round * 1000 + i * 20 + small),
                                   random_bytes(small * 50, static_cast<unsigned>(small))});
            }
        }
    }
    for (int big = 0; big < 4; big++) {
        entries.push_back({L"big\\" + std::to_wstring(big), random_bytes(4 * slot, big)});
    }
    const wchar_t *const again[] = {L"again.txt", L"Again.TXT", L"again.txt", L"AGAIN.txt"};
    for (int i = 0; i < 4; i++) {
        entries.push_back({again[i], "version " + std::to_string(i)});
    }
    // The sum counts replaced versions too, because the unpacker counts the bytes it writes and
    // not those that remain. Its counter runs on for the whole process, so the test compares the
    // difference.
    uint64_t content = 0;
    for (const Entry &entry : entries) {
        content += entry.content.size();
    }
    const uint64_t before = unpacked_bytes();
    unpack(entries);
    EXPECT_EQ(unpacked_bytes() - before, content);
    // The last record of each name is what stays.
    std::map<std::wstring, std::string> last;
    for (const Entry &entry : entries) {
        std::wstring folded = entry.name;
        // Windows treats names that differ in case as one file, so the four spellings of again.txt
        // must share one key; a later entry then overwrites the earlier one, as it should on disk.
        for (wchar_t &unit : folded) {
            unit = towlower(unit);
        }
        last[folded] = entry.content;
    }
    for (const auto &[name, bytes] : last) {
        EXPECT_EQ(read_file(directory + L"\\" + name), bytes) << testing::PrintToString(name);
    }
}

// A file where a later record needs a folder, and a folder where a later
// record needs a file, each behind enough files to keep the writers busy:
// the open failure, with the path of whichever of the two came second to its
// writer, and exit code 2.
TEST_F(Unpack, NamesThatCollideAreOpenFailuresWhileWritersAreBusy) {
    const struct {
        const char *what;
        const wchar_t *first;
        const wchar_t *second;
    } cases[] = {
        {"a file, then a folder of that name", L"x", L"x\\below.bin"},
        {"a folder, then a file of that name", L"y\\below.bin", L"y"},
    };
    for (const auto &c : cases) {
        std::vector<Entry> entries = {{L"main.dll", "main"}};
        for (int i = 0; i < 200; i++) {
            entries.push_back({L"busy\\" + std::to_wstring(i), random_bytes(64 * 1024, i)});
        }
        entries.push_back({c.first, "first"});
        for (int i = 200; i < 260; i++) {
            entries.push_back({L"busy\\" + std::to_wstring(i), random_bytes(64 * 1024, i)});
        }
        entries.push_back({c.second, "second"});
        // The pattern asks for the unpack directory's name and leaves the rest of the path open,
        // since the writers' timing decides which of the two records fails.
        EXPECT_EXIT(unpack(entries), testing::ExitedWithCode(2),
                    std::string(message_open_failed_before) + ".*AAAAAAAAAAA.*" +
                        message_open_failed_after)
            << c.what;
    }
}

// Blobs packed by the test helpers would follow a change of format made on both sides. These
// stored bytes do not, so they show whether blobs already in use can still be read.
TEST_F(Unpack, TheBlobAsReleasedStillUnpacks) {
    open_blob(std::string(reinterpret_cast<const char *>(test_support::known_good_blob),
                          sizeof test_support::known_good_blob));
    EXPECT_EQ(unpack_payload(directory.c_str(), false), nullptr);
    EXPECT_EQ(read_file(directory + L"\\main.dll"), "MZ known good\n");
    EXPECT_EQ(read_file(directory + L"\\data\\\u00fc.txt"), "two\r\n");
}

// No directory is made before the first record asks for one, so a stream with just the end marker
// leaves the disk as it was.
TEST_F(Unpack, EndMarkerFirstCreatesNothing) {
    unpack({});
    EXPECT_FALSE(is_directory(directory));
}

TEST_F(Unpack, ChildRoleReadsOnlyTheFirstName) {
    // A stream that holds the first name and nothing else: the size and the
    // content are never read.
    std::string stream = make_stream({{L"bin\\main.dll", ""}});
    // Takes off the 8 bytes of the size and the 2 bytes of the end marker; the content is empty.
    // The stream now ends right behind the first name, and any further read would be a decode
    // error.
    stream.resize(stream.size() - 8 - 2);
    open_blob(make_blob(stream));
    EXPECT_EQ(std::wstring(unpack_payload(directory.c_str(), true)),
              directory + L"\\bin\\main.dll");
    EXPECT_FALSE(is_directory(directory));
}

TEST_F(Unpack, PadAndTrailerAreNeverRead) {
    std::string blob = make_blob(make_stream({{L"main.dll", "content"}}));
    // Overwrites the last eight bytes, behind the compressed frame. The reader is given the blob's
    // full size but has to stop at the frame's own end, so these bytes must make no difference.
    for (size_t i = blob.size() - 8; i < blob.size(); i++) {
        blob[i] = '\x5a';
    }
    open_blob(blob);
    unpack_payload(directory.c_str(), false);
    EXPECT_EQ(read_file(directory + L"\\main.dll"), "content");
}

TEST_F(Unpack, AnExistingUnpackDirectoryIsNeverUsed) {
    std::filesystem::create_directories(directory);
    const std::wstring planted = directory + L"\\main.dll";
    std::ofstream(std::filesystem::path(planted)) << "planted";
    // The failure must name main.dll, and the planted file must keep its content: a file found in
    // the directory is neither overwritten nor taken as unpacked.
    EXPECT_EXIT(unpack({{L"main.dll", "ours"}}), testing::ExitedWithCode(2),
                std::string(message_open_failed_before) + ".*main.dll" + message_open_failed_after);
    EXPECT_EQ(read_file(planted), "planted");
}

TEST_F(Unpack, AMissingParentIsCreated) {
    directory = scratch + L"\\missing\\temp\\onefile_x";
    unpack({{L"main.dll", "content"}});
    EXPECT_EQ(read_file(directory + L"\\main.dll"), "content");
}

// With 0 the frame asks for a window one step above the largest allowed; with any other value it
// has an ordinary window but names a dictionary. The content is valid in both, so a refusal can
// come from the header alone.
std::string frame_with_header_byte(int flags) {
    // A frame with no content size and no single-segment flag, whose window
    // descriptor follows the header descriptor.
    std::string stream = make_stream({{L"main.dll", "content"}});
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog,
                           flags == 0 ? static_cast<int>(onefile::max_window_log) + 1 : 20);
    std::string frame(ZSTD_compressBound(stream.size()) + 64, '\0');
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
    // The input goes in with the continue directive first. If the first call also ended the frame,
    // zstd would know the total size and shrink the window to fit, and the window asked for would
    // not reach the header.
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none = {nullptr, 0, 0};
    // The call returns how much is still to be flushed, and 0 once the frame is complete. The loop
    // ends only because the buffer has room for the whole frame.
    while (ZSTD_compressStream2(context, &out, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(context);
    frame.resize(out.pos);
    if (flags != 0) {
        // Name dictionary 7 in a one-byte field behind the window descriptor.
        frame[4] = static_cast<char>(frame[4] | 1);
        frame.insert(frame.begin() + 6, '\x07');
    }
    return frame;
}

TEST_F(Unpack, FramesTheDecoderMustRefuseAreDecodeErrors) {
    std::string checksummed = make_blob(make_stream({{L"main.dll", "content"}}));
    // The last four bytes of the frame, before pad and trailer, are its checksum.
    const size_t frame_end = 3 + [&] {
        return ZSTD_findFrameCompressedSize(checksummed.data() + 3, checksummed.size() - 3);
    }();
    checksummed[frame_end - 1] ^= 1;

    std::string after_marker = make_stream({{L"main.dll", "content"}}) + "extra";
    std::string owes_more = make_stream({{L"main.dll", "content"}});
    // Removes the 2 bytes of the end marker and the last 2 of the content: the record promises 7
    // bytes and the frame holds 5. The frame itself is whole, so the unpacker must notice the
    // lack.
    owes_more.resize(owes_more.size() - 4);

    const struct {
        const char *what;
        std::string blob;
    } cases[] = {
        {"window above 2^27", blob_around_frame(frame_with_header_byte(0))},
        {"dictionary named", blob_around_frame(frame_with_header_byte(1))},
        {"checksum mismatch", checksummed},
        {"bytes after the end marker", make_blob(after_marker)},
        {"records promise more than the frame holds", make_blob(owes_more)},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                open_blob(c.blob);
                unpack_payload(directory.c_str(), false);
            },
            testing::ExitedWithCode(2), "")
            << c.what;
    }
}

TEST_F(Unpack, NamesThatLeaveTheDirectoryOrNameAnotherFileAreDecodeErrors) {
    // The names climb out with .. in several spellings, start at a root, drive or share, hold an
    // empty part, a stream, a tab or a wildcard, or end in dots and spaces that Windows drops. The
    // last rows are device names, which stay devices with an extension or a superscript digit.
    // Each has a part that begins with victim, so that a stray file can be recognised.
    const wchar_t *const names[] = {
        L"..\\victim.txt",        L"a\\..\\..\\victim.txt",
        L"a/../../victim.txt",    L".. \\victim.txt",
        L"...\\victim.txt",       L"a\\.\\victim.txt",
        L"\\victim.txt",          L"\\\\server\\share\\victim.txt",
        L"a\\\\victim.txt",       L"victim.txt\\",
        L"C:victim.txt",          L"C:\\victim.txt",
        L"victim.txt:stream",     L"victim\tab.txt",
        L"victim?.txt",           L"victim.txt.",
        L"victim\\CON",           L"victim\\nul.txt",
        L"victim\\Aux .txt",      L"victim\\com1",
        L"victim\\LPT\u00b9.log", L"victim\\conout$",
    };
    for (const wchar_t *name : names) {
        // A valid record comes first, so the refusal must also work once unpacking has begun.
        EXPECT_EXIT(unpack({{L"main.dll", "content"}, {name, "escaped"}}),
                    testing::ExitedWithCode(2), "")
            << testing::PrintToString(std::wstring(name));
        for (const auto &entry : std::filesystem::recursive_directory_iterator(scratch)) {
            // Searching backwards from position 0 can match only at the start, so the result is 0
            // exactly for names that begin with victim.
            EXPECT_NE(entry.path().filename().wstring().rfind(L"victim", 0), 0u)
                << testing::PrintToString(std::wstring(name)) << " wrote " << entry.path().string();
        }
    }
    // The rules hold for the first name too, which the child role reads alone.
    EXPECT_EXIT(
        {
            open_blob(make_blob(make_stream({{L"..\\main.dll", ""}})));
            unpack_payload(directory.c_str(), true);
        },
        testing::ExitedWithCode(2), "");
}

TEST(DirectoryCache, RemembersWhatItMadeOrFound) {
    const std::wstring scratch = make_scratch_directory();
    const std::wstring made = scratch + L"\\made";
    const std::wstring found = scratch + L"\\found";
    std::filesystem::create_directories(found);
    ASSERT_TRUE(create_directory_cached(made.c_str()));
    ASSERT_TRUE(create_directory_cached(found.c_str()));
    EXPECT_TRUE(is_directory(made));
    // Once cached, neither is looked at again: removed behind the cache's
    // back, they stay removed.
    remove_tree(made);
    remove_tree(found);
    EXPECT_TRUE(create_directory_cached(made.c_str()));
    EXPECT_TRUE(create_directory_cached(found.c_str()));
    EXPECT_FALSE(is_directory(made));
    EXPECT_FALSE(is_directory(found));
    // A bare drive counts as existing, even one that is not there.
    EXPECT_TRUE(create_directory_cached(L"Q:"));
    // The cached call makes one level and does not create parents, so a path two levels below the
    // scratch directory fails.
    EXPECT_FALSE(create_directory_cached((scratch + L"\\no\\parent").c_str()));
    remove_tree(scratch);
}

TEST(DirectoryCache, KeepsTheFirstEntriesWhenFull) {
    const std::wstring scratch = make_scratch_directory();
    std::vector<std::wstring> directories;
    for (int i = 0; i < 1030; i++) {
        directories.push_back(scratch + L"\\d" + std::to_wstring(i));
        ASSERT_TRUE(create_directory_cached(directories.back().c_str()));
    }
    // Empties the disk behind the cache and brings back the scratch directory alone. From here a
    // cached path returns true without being made, while an uncached one is really created, which
    // needs its parent to exist.
    remove_tree(scratch);
    std::filesystem::create_directories(scratch);
    // The seed is entry 0, so the first 1023 of these are cached.
    EXPECT_TRUE(create_directory_cached(directories[1022].c_str()));
    EXPECT_FALSE(is_directory(directories[1022]));
    EXPECT_TRUE(create_directory_cached(directories[1023].c_str()));
    EXPECT_TRUE(is_directory(directories[1023]));
    remove_tree(scratch);
}

// The last part of the path is taken as a file name and is not created. A name without a
// separator, or with its only one at index 0, has no directory to make and counts as success.
TEST(ContainingDirectories, MakesEveryMissingLevel) {
    const std::wstring scratch = make_scratch_directory();
    const std::wstring file = scratch + L"\\onefile\\a\\b\\c.dll";
    EXPECT_TRUE(create_containing_directories(file.c_str()));
    EXPECT_TRUE(is_directory(scratch + L"\\onefile\\a\\b"));
    EXPECT_TRUE(create_containing_directories(L"no-separator.dll"));
    EXPECT_TRUE(create_containing_directories(L"\\rooted-at-index-0"));
    remove_tree(scratch);
}

// A chain of hundreds of levels, as a deep cache folder has, is made without a stack frame a level.
TEST(ContainingDirectories, MakesAChainOfHundredsOfLevels) {
    const std::wstring scratch = make_scratch_directory();
    std::wstring deepest = scratch;
    // Each level adds two units, so the path grows by 800 and goes far beyond MAX_PATH. The test
    // thus needs creation, the check and the removal to handle long paths.
    for (int level = 0; level < 400; level++) {
        deepest += L"\\a";
    }
    EXPECT_TRUE(create_containing_directories((deepest + L"\\file").c_str()));
    EXPECT_TRUE(is_directory(deepest));
    remove_tree(scratch);
}

} // namespace

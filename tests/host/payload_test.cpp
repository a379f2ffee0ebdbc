// The payload stream and blob: written by write_blob, read back by the
// inspection code, and refused when damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <onefile/cache_format.h>
#include <onefile/payload_format.h>

#include "byte_order.hpp"
#include "cache.hpp"
#include "error.hpp"
#include "inspect.hpp"
#include "payload.hpp"
#include "scan.hpp"
#include "support.hpp"
#include "support/payload_blob.hpp"

namespace onefile {
namespace {

using test::fake_pe;
using test::TempDir;

// Writes the blob to a file in `dir` and reads it back by path, so the tests see the bytes that
// reached the file and the size check compares them with what write_blob reported. The checks are
// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. The file
// name is fixed, so a second call with the same `dir` overwrites the first blob.
std::string blob_of(const Application &app, const CompressionOptions &options, const TempDir &dir) {
    std::string path = (dir / "blob.bin").string();
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(file.valid());
    BlobInfo info = write_blob(app, options, file, path, BlobPlace{0, UINT64_MAX}, nullptr);
    file.close();
    std::string blob = test::read_file(path);
    EXPECT_EQ(blob.size(), info.blob_bytes);
    return blob;
}

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Collects what the decoder hands out.
struct Collector : PayloadVisitor {
    std::vector<std::pair<std::u16string, std::string>> entries;
    void begin_entry(const std::u16string &name, uint64_t) override {
        entries.emplace_back(name, "");
    }
    void content(const char *data, size_t size) override {
        // Appends, because the content of one file may arrive in several pieces. begin_entry must
        // have run before: back() on an empty vector is undefined.
        entries.back().second.append(data, size);
    }
    void end_entry() override {}
};

// An application folder whose records cross the decoder's 1 MiB output
// steps at every kind of place: odd sizes, so names and size fields start
// at odd offsets too.
struct Fixture {
    TempDir dir;
    // Declared after `dir` and so destroyed before it: the entries hold paths into that folder,
    // which the tests read again later.
    Application app;
    Fixture() {
        test::write_file(dir / "main.dll", test::pseudo_random_bytes(1 << 20, 7));
        test::write_file(dir / "empty", "");
        // Sizes run from 13 to 299 * 97 + 13 = 29016 bytes, odd and even in turn. With the 1 MiB
        // of main.dll that makes 5402926 bytes of content, so the stream passes several 1 MiB
        // marks.
        for (int i = 0; i < 300; ++i) {
            std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
            test::write_file(dir / name, test::pseudo_random_bytes(i * 97 + 13, i + 1));
        }
        // The scan comes last because it has to find the files written above.
        app = scan_application(dir.path().string(), "main.dll");
    }
};

TEST(Blob, RoundTripsThroughTheDecoderInTheDocumentedLayout) {
    Fixture fixture;
    TempDir out;
    std::string blob = blob_of(fixture.app, CompressionOptions{3, 2, true}, out);

    BlobLocation where = check_blob_layout(bytes(blob), blob.size());
    EXPECT_EQ(where.length, blob.size());
    EXPECT_EQ(std::memcmp(blob.data(), payload_magic, payload_magic_bytes), 0);
    // The 8-byte trailer starts at a multiple of 8, and the next check keeps the pad before it
    // under 8 bytes. A frame of 100 bytes ends at 103, takes one pad byte, has its trailer at 104
    // and gives a blob of 112 bytes.
    EXPECT_EQ((where.length - 8) % 8, 0u);
    EXPECT_LT(where.length - 8 - (3 + where.frame_bytes), 8u);

    Collector collector;
    PayloadSummary summary = decode_blob(bytes(blob), where, &collector);
    EXPECT_TRUE(summary.checksum);
    EXPECT_TRUE(summary.content_size_declared);
    EXPECT_EQ(summary.stream_bytes, fixture.app.stream_bytes);
    EXPECT_LE(summary.window_bytes, 1u << max_window_log);
    // ASSERT, not EXPECT: the loop below indexes both lists with the same i and would run past the
    // shorter one.
    ASSERT_EQ(collector.entries.size(), fixture.app.entries.size());
    // The main file leads whatever its name is; by name alone, "empty" and the d0 to d6 folders
    // would come before it.
    EXPECT_EQ(collector.entries[0].first, u"main.dll");
    for (size_t i = 0; i < collector.entries.size(); ++i) {
        const Entry &entry = fixture.app.entries[i];
        EXPECT_EQ(collector.entries[i].first, entry.name);
        EXPECT_EQ(collector.entries[i].second, test::read_file(entry.path)) << entry.relative;
    }
    // Starts at 2 so that the main file at index 0 stays out of the comparison. The strict
    // less-than also rules out duplicate names.
    for (size_t i = 2; i < collector.entries.size(); ++i) {
        EXPECT_LT(collector.entries[i - 1].first, collector.entries[i].first);
    }
}

TEST(Blob, AFailedWriteNamesTheOutput) {
    Fixture fixture;
    // On Linux /dev/full opens normally and fails every write with ENOSPC, so the error arises
    // inside write_blob and not at the open.
    File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    try {
        // The name passed here is not the path of the descriptor, so the expected message can only
        // be met by using the argument.
        write_blob(fixture.app, CompressionOptions{}, full, "out/app.exe", BlobPlace{0, UINT64_MAX},
                   nullptr);
        ADD_FAILURE() << "a write to /dev/full succeeded";
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "out/app.exe: cannot write the payload: No space left on device");
    }
}

TEST(Blob, FrameIsWhatZstdItselfDecodes) {
    Fixture fixture;
    TempDir out;
    // The third option turns the frame checksum off, which the header check below confirms. The
    // test then reads the frame with the zstd library alone, without decode_blob.
    std::string blob = blob_of(fixture.app, CompressionOptions{3, 1, false}, out);
    BlobLocation where = check_blob_layout(bytes(blob), blob.size());
    const void *frame = blob.data() + payload_magic_bytes;
    EXPECT_EQ(ZSTD_getFrameContentSize(frame, where.frame_bytes), fixture.app.stream_bytes);
    ZSTD_frameHeader header;
    // Zero means the header was fully read; another value is an error or a request for more input,
    // and `header` could not be used.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame, where.frame_bytes), 0u);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.dictID, 0u);
    std::string stream(fixture.app.stream_bytes, '\0');
    // ZSTD_decompress returns the size written or an error code, which is a huge size_t, so this
    // one comparison catches both a failure and a short result.
    EXPECT_EQ(ZSTD_decompress(stream.data(), stream.size(), frame, where.frame_bytes),
              stream.size());
    // The first record: the name in UTF-16LE, its terminator, the size.
    std::string first("m\0a\0i\0n\0.\0d\0l\0l\0\0\0", 18);
    // 18 bytes are the 8 characters of "main.dll" at 2 bytes each plus a 2-byte terminator. The
    // length is given explicitly because the literal contains zero bytes.
    EXPECT_EQ(stream.substr(0, 18), first);
    uint64_t size = 0;
    // Copied with memcpy because offset 18 is not aligned for a uint64_t. The comparison relies on
    // a little-endian host, as the field is stored in that order.
    std::memcpy(&size, stream.data() + 18, 8);
    EXPECT_EQ(size, 1u << 20);
    // An empty name, which is just its two-byte terminator, marks the end of the stream.
    EXPECT_EQ(stream.substr(stream.size() - 2), std::string(2, '\0'));
}

TEST(Blob, OutputDoesNotDependOnTheNumberOfThreads) {
    Fixture fixture;
    TempDir a, b;
    // Only the second option, the thread count, differs. The two folders are separate because
    // blob_of always uses the same file name.
    EXPECT_EQ(blob_of(fixture.app, CompressionOptions{3, 1, true}, a),
              blob_of(fixture.app, CompressionOptions{3, 8, true}, b));
}

TEST(Blob, DamageIsRefused) {
    Fixture fixture;
    TempDir out;
    std::string good = blob_of(fixture.app, CompressionOptions{3, 2, true}, out);
    BlobLocation where = check_blob_layout(bytes(good), good.size());
    const uint64_t trailer = where.length - 8;

    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
    };
    // The frame starts at byte 3, after the magic, so its last byte is at 2 + frame_bytes: a frame
    // of 100 bytes covers 3 to 102, and its middle byte is 53. The lambdas capture `where` and
    // `trailer` by reference, so both must outlive this table.
    const Case cases[] = {
        {"magic", [](std::string &b) { b[1] = 'X'; }},
        {"frame byte", [&](std::string &b) { b[3 + where.frame_bytes / 2] ^= 0x10; }},
        {"last frame byte (checksum)", [&](std::string &b) { b[2 + where.frame_bytes] ^= 1; }},
        {"trailer", [&](std::string &b) { b[trailer] ^= 8; }},
        {"truncated", [&](std::string &b) { b.resize(b.size() - 1); }},
        {"truncated frame", [&](std::string &b) { b.resize(3 + where.frame_bytes / 2); }},
    };
    for (const Case &c : cases) {
        // A new copy for each case, so that one damage can't hide behind another.
        std::string blob = good;
        c.damage(blob);
        // Layout check and decoding share one block because either may be the step that refuses;
        // the test only asks that the damage does not get through both.
        EXPECT_THROW(
            {
                BlobLocation w = check_blob_layout(bytes(blob), blob.size());
                decode_blob(bytes(blob), w, nullptr);
            },
            Error)
            << c.what;
    }
    // Without padding, the byte after the frame would already belong to the trailer. The layout
    // check alone must refuse a nonzero pad byte, since it lies outside the frame and
    // decompression would never look at it.
    if (pad_bytes(where.frame_bytes) > 0) {
        std::string blob = good;
        blob[3 + where.frame_bytes] = 1;
        EXPECT_THROW(check_blob_layout(bytes(blob), blob.size()), Error) << "pad";
    }
}

// A frame of its own making: entries with any names and trailing bytes.
std::string handmade_blob(const std::string &stream) {
    // Room for the worst case, so compression can't run out of space; the next line then cuts the
    // string to the size really written. blob_around_frame wraps the result, so a test can put a
    // malformed stream into an intact frame.
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 3));
    return test_support::blob_around_frame(frame);
}

std::string record(const std::u16string &name, const std::string &content) {
    return test_support::entry_record(name, content);
}

// Decodes fixed bytes instead of freshly written ones. If writer and reader changed together, the
// round trip would still pass, but this test would fail.
TEST(Blob, TheBlobAsReleasedStillDecodes) {
    const unsigned char *blob = test_support::known_good_blob;
    // sizeof must be taken of the array itself; `blob` is a pointer and would give the size of a
    // pointer.
    BlobLocation where = check_blob_layout(blob, sizeof test_support::known_good_blob);
    EXPECT_EQ(where.length, sizeof test_support::known_good_blob);
    Collector collector;
    PayloadSummary summary = decode_blob(blob, where, &collector);
    EXPECT_TRUE(summary.checksum);
    const std::vector<std::pair<std::u16string, std::string>> expected = {
        {u"main.dll", "MZ known good\n"}, {u"data\\\u00fc.txt", "two\r\n"}};
    EXPECT_EQ(collector.entries, expected);
}

TEST(Blob, StreamMustEndExactlyAtItsEndMarker) {
    std::string one = record(u"a.dll", "abc");
    // The record for a.dll takes 12 bytes of name and terminator, 8 of size and 3 of content, 23
    // in all, so the third case keeps 22. The last case is the name "ab" with the stream ending
    // before a zero unit.
    const std::pair<const char *, std::string> cases[] = {
        {"no end marker", one},
        {"bytes after the end marker", one + std::string(2, '\0') + "x"},
        {"content cut short", record(u"a.dll", "abc").substr(0, one.size() - 1)},
        {"name without terminator", std::string("a\0b\0", 4)},
    };
    for (const auto &[what, stream] : cases) {
        std::string blob = handmade_blob(stream);
        // Kept outside EXPECT_THROW: the frame and the layout around it are intact, so this step
        // has to succeed and the refusal must come from reading the stream.
        BlobLocation where = check_blob_layout(bytes(blob), blob.size());
        EXPECT_THROW(decode_blob(bytes(blob), where, nullptr), Error) << what;
    }
    // The counterpart to the cases above: the same record with just its end marker decodes, so
    // their refusal comes from how each stream ends.
    std::string blob = handmade_blob(one + std::string(2, '\0'));
    BlobLocation where = check_blob_layout(bytes(blob), blob.size());
    EXPECT_EQ(decode_blob(bytes(blob), where, nullptr).entries.size(), 1u);
}

TEST(Extraction, NamesThatWouldLeaveTheFolderAreRefused) {
    // Backslashes turn into forward slashes and UTF-16 into UTF-8; the emoji checks that a
    // surrogate pair becomes one character.
    const std::pair<std::u16string, std::string> allowed[] = {
        {u"a.dll", "a.dll"},
        {u"data\\colours\\palette.txt", "data/colours/palette.txt"},
        {u"Grüße\\😀", "Grüße/😀"},
    };
    for (const auto &[name, path] : allowed) {
        EXPECT_EQ(extraction_path(name), path);
    }
    // Covers absolute paths, drive prefixes, "." and ".." parts, empty parts, colons, a device
    // name, and a lone surrogate, which has no UTF-8 form. Forward slashes appear as well as
    // backslashes, since either can separate folders.
    for (const std::u16string &name : std::vector<std::u16string>{
             u"\\etc\\passwd", u"/etc/passwd", u"C:\\x", u"c:x", u"..\\x", u"a\\..\\..\\x",
             u"a/../x", u"a\\.\\x", u"a\\\\x", u"a:stream", u"CON", std::u16string(1, 0xD800)}) {
        EXPECT_THROW(extraction_path(name), Error);
    }
}

// The payload section's fields, as onefile-pack writes them and the launcher reads them.
struct SectionFields {
    // All three are offsets from the start of the file, not of the section, so the tests can use
    // them directly as string indexes.
    size_t length_at;
    size_t record_length_at;
    size_t blob_at;
};

// In fake_pe's one section, at 0x200.
constexpr SectionFields fake_fields = {
    0x200 + payload_length_field, 0x200 + cache_record_length_field, 0x200 + payload_blob_field};

TEST(Locate, ReadsTheBlobAndTheRecordWhereTheLauncherDoes) {
    const std::string blob = handmade_blob(record(u"a.dll", "abc") + std::string(2, '\0'));
    const std::string pe = fake_pe(blob, "a record of 24 bytes....");
    const SectionFields &at = fake_fields;
    // The record text here is arbitrary: locating checks where the record lies, not what it says.
    // It has to follow the blob without a gap.
    BlobLocation where = locate_blob(bytes(pe), pe.size());
    EXPECT_EQ(where.offset, at.blob_at);
    EXPECT_EQ(where.length, blob.size());
    EXPECT_EQ(where.record_offset, at.blob_at + blob.size());
    EXPECT_EQ(where.record_length, 24u);

    // Each damage the launcher would meet, or that leaves the fields and the bytes disagreeing.
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
    };
    // The numbers follow the layout of fake_pe: signature at 0x40, optional header 24 bytes on,
    // section header 0xF0 after that. Length fields are little-endian: flipping bit 0 of the
    // second byte adds 256 to this short blob's length, and setting the eighth byte to 1 adds
    // 2^56. Flipping 0x08 keeps the length a multiple of 8, so a test of alignment alone would not
    // notice.
    const Case cases[] = {
        {"headers cut off", [](std::string &b) { b.resize(0x100); }},
        {"section cut off", [](std::string &b) { b.resize(b.size() - 1); }},
        {"payload length one bit larger", [&](std::string &b) { b[at.length_at + 1] ^= 0x01; }},
        {"payload length one bit smaller", [&](std::string &b) { b[at.length_at] ^= 0x08; }},
        {"payload length far too large", [&](std::string &b) { b[at.length_at + 7] = 1; }},
        {"record length zeroed", [&](std::string &b) { b[at.record_length_at] = 0; }},
        {"record length larger", [&](std::string &b) { b[at.record_length_at] += 8; }},
        {"record length wraps", [&](std::string &b) { b[at.record_length_at + 7] = '\xFF'; }},
        {"no payload section", [&](std::string &b) { b[0x40 + 24 + 0xF0 + 1] = 'y'; }},
        {"not PE32+", [](std::string &b) { b[0x40 + 24] = 0x0B, b[0x40 + 25] = 0x01; }},
        {"no PE signature", [](std::string &b) { b[0x40] = 'X'; }},
        {"no MZ", [](std::string &b) { b[0] = 'X'; }},
    };
    for (const Case &c : cases) {
        std::string damaged = pe;
        c.damage(damaged);
        EXPECT_THROW(locate_blob(bytes(damaged), damaged.size()), Error) << c.what;
    }
    // The blob is where the fields say, not wherever its magic is.
    std::string decoy = test_support::blob_start() + "garbage";
    // The real blob sits whole behind the decoy. A reader that searched for a usable blob would
    // accept this file; one that goes by the fields starts at the decoy and must refuse.
    std::string shifted = fake_pe(decoy + blob);
    store_le<uint64_t>(shifted, fake_fields.length_at, decoy.size() + blob.size());
    EXPECT_THROW(locate_blob(bytes(shifted), shifted.size()), Error);
}

TEST(CacheRecord, IsReadOnlyWhenItNamesExactlyThePayloadsFiles) {
    const std::string identity(64, 'a');
    // UTF-16LE with a two-byte zero terminator, the form of the names and of the three texts in
    // the record's head.
    auto text = [](const std::u16string &t) {
        std::string out;
        for (char16_t unit : t) {
            append_le<uint16_t>(out, unit);
        }
        append_le<uint16_t>(out, 0);
        return out;
    };
    auto file = [&](const std::u16string &name, uint64_t size) {
        std::string out = text(name);
        append_le<uint64_t>(out, size);
        return out;
    };
    std::string head(reinterpret_cast<const char *>(cache_record_magic), sizeof cache_record_magic);
    // The 64 digits are written one UTF-16 unit each and without a terminator, so they take 128
    // bytes.
    for (char digit : identity) {
        append_le<uint16_t>(head, static_cast<uint16_t>(digit));
    }
    head += text(u"Quarbel") + text(u"Tarvolinde") + text(u"{TEMP}\\c");
    const std::vector<EntryInfo> entries = {{u"a.dll", 3}, {u"b\\c.txt", 0}};
    const std::string files = file(u"a.dll", 3) + file(u"b\\c.txt", 0);
    const std::string end(2, '\0');
    // `entries` is what the payload holds; the record must agree with it in names, sizes and
    // order.
    auto read = [&](const std::string &record) {
        return read_cache_record(bytes(record), record.size(), entries);
    };

    std::optional<CacheInfo> info = read(head + files + end);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identity_hex, identity);
    EXPECT_TRUE(info->cache_template == u"{TEMP}\\c");
    // No record at all is a valid state and gives an empty optional, whereas a damaged record
    // throws.
    EXPECT_FALSE(read_cache_record(nullptr, 0, entries)) << "a per-run executable";

    // Most cases change one thing. The swapped order keeps the same files and total length, so
    // only a comparison entry by entry finds it. The last case replaces the first identity digit,
    // bytes 4 and 5, with a Z and keeps the length.
    const std::pair<const char *, std::string> damaged[] = {
        {"one file more", head + files + file(u"d.txt", 1) + end},
        {"one file fewer", head + file(u"a.dll", 3) + end},
        {"another size", head + file(u"a.dll", 4) + file(u"b\\c.txt", 0) + end},
        {"another order", head + file(u"b\\c.txt", 0) + file(u"a.dll", 3) + end},
        {"bytes after the end", head + files + end + std::string(8, '\0')},
        {"cut off", head + files},
        {"no magic", "JQXS" + head.substr(4) + files + end},
        {"identity not hex",
         head.substr(0, 4) + text(u"Z").substr(0, 2) + head.substr(6) + files + end},
    };
    for (const auto &[what, record] : damaged) {
        EXPECT_THROW(read(record), Error) << what;
    }
}

} // namespace
} // namespace onefile

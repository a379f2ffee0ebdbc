/*
 * Checks that a Windows program is a one-file executable with an intact payload, then prints its
 * contents or writes them below a target folder. Both commands map the file and run it through one
 * validation, which goes from the PE headers to the payload section's length fields, the blob's
 * layout, the decompressed stream and the cache record; nothing is printed or written until all of
 * that has passed. Decoding pushes decompressed chunks into a stream parser, which fills a summary
 * and calls an optional visitor for each entry. Extraction therefore decodes twice: first without
 * a visitor, then with one that writes files. What it creates stays registered for removal until
 * the last step succeeds.
 */
#include "inspect.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "byte_order.hpp"
#include "cache.hpp"
#include "cleanup.hpp"
#include "error.hpp"
#include "files.hpp"
#include "kind.hpp"
#include "names.hpp"
#include "payload.hpp"
#include "pe.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// The payload section's bytes as the launcher sees them: the image complete, the section's raw
// data in the file. Throws Error describing why the file is not a one-file executable.
struct PayloadSection {
    // locate_blob reads through this pointer after the pe::Image it came from is gone, so it must
    // point into the caller's file bytes and not into storage of the image.
    const unsigned char *bytes;
    uint64_t offset; // in the file
    uint64_t size;   // its virtual size, all of it raw data in the file
};

// Turns a parse failure into an Error with the parser's reason in parentheses. Whether the file is
// complete is a separate question, which find_payload_section asks.
pe::Image open_image(const unsigned char *file, size_t size) {
    try {
        pe::Image image(file, size);
        if (!image.is_pe32_plus()) {
            throw Error("not a one-file executable (not a 64-bit Windows program)");
        }
        return image;
    } catch (const pe::FormatError &e) {
        throw Error(std::string("not a Windows executable (") + e.what() + ")");
    }
}

// The completeness check comes first because the result points at raw data by its file offset, and
// callers read there without another bounds check.
PayloadSection find_payload_section(const pe::Image &image) {
    try {
        image.check_complete();
    } catch (const pe::FormatError &e) {
        throw Error(std::string("truncated Windows executable (") + e.what() + ")");
    }
    const pe::Section *section = image.section(std::string(payload_section_name));
    if (section == nullptr) {
        throw Error("not a one-file executable (no payload section)");
    }
    // A virtual size within the raw size means every byte of the section is stored in the file.
    // The lower limit matters to locate_blob, which subtracts payload_blob_field from this size: a
    // smaller section would wrap around to a huge room.
    if (section->virtual_size > section->size_of_raw_data ||
        section->virtual_size < payload_blob_field) {
        throw Error("damaged payload section: its size does not fit its raw data");
    }
    return {image.data() + section->pointer_to_raw_data, section->pointer_to_raw_data,
            section->virtual_size};
}

// What `list` says of the executable's kind, from its optional header's Subsystem field.
std::string kind_text(const pe::Image &image) {
    const uint16_t subsystem = image.subsystem();
    if (subsystem == windowed_subsystem) {
        return kind_name(ExecutableKind::windowed);
    }
    if (subsystem == console_subsystem) {
        return kind_name(ExecutableKind::console);
    }
    // A subsystem that is neither of the two is shown by its number instead of being refused, so
    // the rest of the listing still appears.
    return "subsystem " + std::to_string(subsystem);
}

} // namespace

// Checks the blob from front to back: magic, frame, zero pad, trailer. `available` is only an
// upper limit, and the blob found may be shorter; the caller compares the lengths if they must
// agree. The result has just the length and the frame's size filled in, the rest is up to
// locate_blob.
BlobLocation check_blob_layout(const unsigned char *blob, size_t available) {
    const unsigned char *frame_start = blob + payload_magic_bytes;
    // The size test must stay first: it keeps both memcmp calls from reading past `available`.
    if (available < payload_magic_bytes + sizeof zstd_frame_magic ||
        std::memcmp(blob, payload_magic, payload_magic_bytes) != 0 ||
        std::memcmp(frame_start, zstd_frame_magic, sizeof zstd_frame_magic) != 0) {
        throw Error("no payload blob (\"" +
                    std::string(payload_magic, payload_magic + payload_magic_bytes) +
                    "\" and a zstd frame) found");
    }
    // zstd finds the frame's end by walking its block headers, without decompressing. Damage
    // inside the blocks shows up only in decode_blob.
    size_t frame = ZSTD_findFrameCompressedSize(frame_start, available - payload_magic_bytes);
    if (ZSTD_isError(frame)) {
        throw Error(std::string("damaged payload: the zstd frame is unreadable (") +
                    ZSTD_getErrorName(frame) + ")");
    }
    uint64_t trailer = trailer_offset(frame);
    // Has to come before the pad loop and the trailer load, since both read behind the frame.
    if (blob_bytes(frame) > available) {
        throw Error("damaged or truncated payload: the blob's trailer is missing");
    }
    for (uint64_t i = payload_magic_bytes + frame; i < trailer; ++i) {
        if (blob[i] != 0) {
            throw Error("damaged payload: the frame is not followed by zero pad bytes "
                        "(a second frame, or a damaged frame)");
        }
    }
    // The offset counts from the blob's start, so it holds wherever the blob lies in the file.
    if (load_le<uint64_t>(blob + trailer) != trailer) {
        throw Error("damaged payload: the blob's trailer does not hold its own offset");
    }
    BlobLocation where;
    where.length = blob_bytes(frame);
    where.frame_bytes = frame;
    return where;
}

// Holds the section to an exact sum: the fixed fields, the blob and the cache record must fill it
// with no byte left over. Then it completes the location with file offsets and the start values.
BlobLocation locate_blob(const unsigned char *file, size_t size) {
    const PayloadSection section = find_payload_section(open_image(file, size));
    // The lengths come from the file and can be any 64-bit number. Each is therefore compared with
    // the room still left; a sum of the two could wrap around and pass.
    const uint64_t room = section.size - payload_blob_field;
    const uint64_t length = load_le<uint64_t>(section.bytes + payload_length_field);
    const uint64_t record_length = load_le<uint64_t>(section.bytes + cache_record_length_field);
    // The launcher reads the blob and the record where these fields say, and nothing else.
    if (length > room || record_length > room - length) {
        throw Error("damaged payload section: the payload length (" + std::to_string(length) +
                    ") and the cache record's length (" + std::to_string(record_length) +
                    ") reach past its " + std::to_string(room) + " bytes");
    }
    // The sum cannot overflow here, as both lengths were just found to fit. With a room of 1000,
    // lengths of 900 and 100 pass, while 900 and 90 are refused with 10 bytes unaccounted for.
    if (length + record_length != room) {
        throw Error("damaged payload section: the payload length (" + std::to_string(length) +
                    ") and the cache record's length (" + std::to_string(record_length) +
                    ") leave " + std::to_string(room - length - record_length) +
                    " of its bytes unaccounted for");
    }
    BlobLocation where = check_blob_layout(section.bytes + payload_blob_field, length);
    // check_blob_layout was given `length` as its limit, so the blob it found can only be equal or
    // shorter, and the subtraction below cannot wrap.
    if (where.length != length) {
        throw Error("damaged payload: the blob's frame ends " +
                    std::to_string(length - where.length) +
                    " bytes before the payload length says");
    }
    where.offset = section.offset + payload_blob_field;
    where.record_offset = where.offset + length;
    where.record_length = record_length;
    where.main_kind = load_le<uint64_t>(section.bytes + main_kind_field);
    where.startup_window = load_le<uint64_t>(section.bytes + startup_window_field);
    return where;
}

namespace {

// Splits the payload stream into records as the decompressor hands it out.
class StreamParser {
  public:
    explicit StreamParser(PayloadSummary &summary, PayloadVisitor *visitor)
        : summary_(summary), visitor_(visitor) {}

    // A chunk can end at any byte, even inside a name unit or a size field, so all progress is
    // kept in members between calls. Each pass of the loop consumes at least one byte or throws,
    // because the content state is never left standing with nothing remaining.
    void feed(const unsigned char *data, size_t size) {
        summary_.stream_bytes += size;
        while (size > 0) {
            switch (state_) {
            case State::name: {
                // The previous chunk ended between the two bytes of a unit. If it ended in 0x61
                // and this one starts with 0x00, the pair gives u'a'.
                if (have_half_) {
                    const unsigned char pair[2] = {half_, data[0]};
                    char16_t unit = load_le<uint16_t>(pair);
                    have_half_ = false;
                    ++data, --size;
                    take_unit(unit);
                } else if (size >= 2) {
                    take_unit(load_le<uint16_t>(data));
                    data += 2, size -= 2;
                } else {
                    half_ = data[0];
                    have_half_ = true;
                    ++data, --size;
                }
                break;
            }
            case State::size: {
                // Collects the eight bytes over as many chunks as needed. With 3 already held and
                // 10 on offer, it takes 5 and leaves 5 for the content.
                size_t m = std::min(size, 8 - size_have_);
                std::memcpy(size_bytes_ + size_have_, data, m);
                size_have_ += m, data += m, size -= m;
                if (size_have_ == 8) {
                    remaining_ = load_le<uint64_t>(size_bytes_);
                    // The size is recorded as the stream states it. One that is too large runs the
                    // stream out before its end marker, which decode_blob refuses.
                    summary_.entries.push_back(EntryInfo{name_, remaining_});
                    summary_.content_bytes += remaining_;
                    if (visitor_) {
                        visitor_->begin_entry(name_, remaining_);
                    }
                    state_ = State::content;
                    // An entry of size zero ends right here, so its visitor gets begin_entry and
                    // end_entry with no content call between.
                    finish_if_empty();
                }
                break;
            }
            case State::content: {
                // The minimum is taken in 64 bits before the cast, as an entry may be larger than
                // size_t can hold. With 5 bytes remaining and 20 in the chunk, 5 go to the visitor
                // and the other 15 start the next record.
                size_t m = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
                if (visitor_) {
                    visitor_->content(reinterpret_cast<const char *>(data), m);
                }
                remaining_ -= m, data += m, size -= m;
                finish_if_empty();
                break;
            }
            case State::ended:
                throw Error("damaged payload: data follows the payload stream's end marker");
            }
        }
    }

    bool ended() const {
        return state_ == State::ended;
    }

  private:
    // A record is a name in little-endian UTF-16 units ended by a zero unit, eight bytes of
    // little-endian size, then the content; a zero unit where a name should start ends the stream.
    // An entry "a" of 3 bytes takes 4 + 8 + 3 = 15 bytes, and the end marker 2 more.
    enum class State { name, size, content, ended };

    void take_unit(char16_t unit) {
        if (unit == 0) {
            if (name_.empty()) {
                state_ = State::ended;
            } else {
                state_ = State::size;
                // The previous entry left this at 8. Without the reset no new bytes would be
                // copied and the old size would be used again.
                size_have_ = 0;
            }
            return;
        }
        // Tested before appending, so a name of exactly max_name_units units passes and a name
        // without an end cannot grow without limit.
        if (name_.size() == max_name_units) {
            throw Error("damaged payload: an entry name is longer than " +
                        std::to_string(max_name_units) + " units");
        }
        name_ += unit;
    }

    // Called once the size is known and after each piece of content. Clearing the name is what
    // lets take_unit tell the end marker from the end of a name.
    void finish_if_empty() {
        if (remaining_ == 0) {
            if (visitor_) {
                visitor_->end_entry();
            }
            name_.clear();
            state_ = State::name;
        }
    }

    PayloadSummary &summary_;
    PayloadVisitor *visitor_;
    State state_ = State::name;
    std::u16string name_;
    unsigned char half_ = 0;
    bool have_half_ = false;
    // Left uninitialized: it is read only after size_have_ has reached 8.
    unsigned char size_bytes_[8];
    size_t size_have_ = 0;
    uint64_t remaining_ = 0;
};

} // namespace

// `blob` points at the magic, not at the frame, and the frame's size must come from
// check_blob_layout. A visitor is called while decoding still runs, before the checksum and the
// end marker have been checked, so it may have received content by the time damage is reported.
// Callers that cannot accept this decode once with a null visitor first.
PayloadSummary decode_blob(const unsigned char *blob, const BlobLocation &where,
                           PayloadVisitor *visitor) {
    PayloadSummary summary;
    summary.frame_bytes = where.frame_bytes;
    const unsigned char *frame = blob + payload_magic_bytes;
    ZSTD_frameHeader header;
    // The result is zero on success, an error code, or the number of bytes needed when the input
    // is too short, so every nonzero value is a failure. A skippable frame parses well but holds
    // no payload.
    size_t r = ZSTD_getFrameHeader(&header, frame, where.frame_bytes);
    if (r != 0 || header.frameType != ZSTD_frame) {
        throw Error("damaged payload: the zstd frame header is unreadable");
    }
    if (header.dictID != 0) {
        throw Error("unusable payload: the zstd frame needs a dictionary");
    }
    if (header.windowSize > (1ull << max_window_log)) {
        throw Error("unusable payload: the zstd frame's window is larger than 2^" +
                    std::to_string(max_window_log) + " bytes");
    }
    summary.window_bytes = header.windowSize;
    summary.checksum = header.checksumFlag != 0;
    summary.content_size_declared = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;

    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) {
        throw Error("cannot create the zstd decompressor (out of memory)");
    }
    // The streaming decoder enforces a window limit of its own, so it is given the same one as was
    // checked above.
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(max_window_log));
    StreamParser parser(summary, visitor);
    // 1 MiB of output at a time. Memory use does not grow with the size of an entry, as the
    // compressed input is already mapped whole.
    const size_t chunk = 1u << 20;
    std::unique_ptr<unsigned char[]> out(new unsigned char[chunk]);
    ZSTD_inBuffer input{frame, static_cast<size_t>(where.frame_bytes), 0};
    size_t last = 1;
    while (true) {
        ZSTD_outBuffer output{out.get(), chunk, 0};
        last = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(last)) {
            throw Error(std::string("damaged payload: zstd cannot decode the frame (") +
                        ZSTD_getErrorName(last) + ")");
        }
        // Comes before the test for the end because the call that completes the frame can also
        // deliver its last output.
        parser.feed(out.get(), output.pos);
        if (last == 0) {
            break; // frame complete, checksum verified by zstd
        }
        // All input is used, the output had room to spare, and the frame is still incomplete: no
        // further call could make progress, and the loop would never end. A full output buffer is
        // different, since zstd may still hold data to flush.
        if (input.pos == input.size && output.pos < output.size) {
            throw Error("damaged payload: the zstd frame ends early");
        }
    }
    if (input.pos != input.size) {
        throw Error("damaged payload: the zstd frame is shorter than its blob says");
    }
    // Also catches an entry whose stated size is larger than the content that follows it.
    if (!parser.ended()) {
        throw Error("damaged payload: the payload stream ends before its end marker");
    }
    // The frame declares the size of the whole stream, names and size fields included, so it is
    // compared with stream_bytes and not content_bytes.
    if (summary.content_size_declared && header.frameContentSize != summary.stream_bytes) {
        throw Error("damaged payload: the frame's declared content size does not match");
    }
    return summary;
}

// Turns a stored name into a UTF-8 path relative to the target folder, with '/' between levels, or
// throws. Both separators are accepted: lib\a.txt becomes lib/a.txt. The check for clashes, the
// search for existing files and the writing all use this result, so they agree on each path.
std::string extraction_path(const std::u16string &name) {
    const std::string shown = printable(name);
    // Always throws, despite its return type. The code after each call relies on that, down to the
    // dereference of `utf8` at the end.
    auto refuse = [&](const std::string &why) -> std::string {
        throw Error("entry '" + shown + "' " + why);
    };
    if (name.empty()) {
        refuse("has an empty name");
    }
    if (name[0] == u'\\' || name[0] == u'/') {
        refuse("has an absolute name; it would be written outside the target folder");
    }
    if (name.size() >= 2 && name[1] == u':') {
        refuse("has a drive-qualified name; it would be written outside the target folder");
    }
    std::u16string relative;
    size_t start = 0;
    while (true) {
        // A doubled or trailing separator yields an empty component, which goes through
        // component_problem like the others: a//b splits into "a", "" and "b".
        size_t end = name.find_first_of(u"\\/", start);
        std::u16string component =
            name.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (component == u"..") {
            refuse("has a '..' level; it would be written outside the target folder");
        }
        if (auto problem = component_problem(component)) {
            refuse("cannot be extracted: " + *problem);
        }
        if (!relative.empty()) {
            relative += u'/';
        }
        relative += component;
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    std::optional<std::string> utf8 = utf16_to_utf8(relative);
    if (!utf8) {
        refuse("cannot be extracted: its name holds an unpaired UTF-16 surrogate");
    }
    return *utf8;
}

MappedFile::MappedFile(const std::string &path) {
    FileStatus status;
    // This handle is gone when the constructor returns; the view alone has to keep the bytes
    // readable until the destructor.
    File file = open_regular_file(path, status);
    // The destructor does not run when a constructor throws, so nothing unmaps the view after a
    // failure here.
    if (!map_file(file, static_cast<size_t>(status.size), view_)) {
        throw Error(printable_bytes(path) + ": cannot read: " + errno_text(errno));
    }
}

MappedFile::~MappedFile() {
    unmap_file(view_);
}

namespace {

// What validate learned about one executable. The offsets in `where` count from the start of the
// file, so they are of use only with the same mapping.
struct Validated {
    BlobLocation where;
    PayloadSummary summary;
    std::string kind;
    std::optional<CacheInfo> cache;
};

// Refuses a payload in which one name is a file and also a folder on the way
// to another entry: no extract could write both.
void check_files_and_folders(const std::vector<EntryInfo> &entries) {
    // For a/b/c.txt, "a" and "a/b" go into the folders and the full path into the files. A name
    // that occurs twice is no clash: the sets merge it, and on extraction the later entry replaces
    // the earlier.
    std::set<std::string> files, folders;
    for (const EntryInfo &entry : entries) {
        std::string relative = extraction_path(entry.name);
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1)) {
            folders.insert(relative.substr(0, slash));
        }
        files.insert(std::move(relative));
    }
    for (const std::string &file : files) {
        if (folders.count(file) != 0) {
            // The search cannot fail, because the folder was taken from some entry's path.
            // Comparing with the slash included makes "a" match a/b but not ab.
            const EntryInfo &inside =
                *std::find_if(entries.begin(), entries.end(), [&](const EntryInfo &entry) {
                    return extraction_path(entry.name).compare(0, file.size() + 1, file + "/") == 0;
                });
            // The path was made by utf16_to_utf8, so converting it back gives a value.
            std::u16string name = *utf8_to_utf16(file);
            std::replace(name.begin(), name.end(), u'/', u'\\');
            throw Error("damaged payload: '" + printable(name) +
                        "' is an entry and also the folder of entry '" + printable(inside.name) +
                        "'; it cannot be both a file and a folder");
        }
    }
}

// Locates and fully decodes the blob; names are checked for extraction too
// when `for_extraction` is set.
Validated validate(const MappedFile &file, const std::string &exe_path, bool for_extraction) {
    try {
        Validated v;
        v.where = locate_blob(file.data(), file.size());
        v.kind = kind_text(open_image(file.data(), file.size()));
        v.summary = decode_blob(file.data() + v.where.offset, v.where, nullptr);
        if (v.summary.entries.empty()) {
            throw Error("the payload holds no files");
        }
        // Needs the decoded entries, so it cannot move ahead of decode_blob.
        v.cache = read_cache_record(file.data() + v.where.record_offset, v.where.record_length,
                                    v.summary.entries);
        if (for_extraction) {
            check_files_and_folders(v.summary.entries);
        }
        return v;
    } catch (const Error &e) {
        // The helpers know only the bytes, so the file's name is put in front of their messages
        // here, once for all of them.
        throw Error(printable_bytes(exe_path) + ": " + e.what());
    }
}

// Writes the entries below the target folder. Each file is written under a
// temporary name and renamed into place when whole, so that no file is ever
// seen cut short under its real name and a replaced file (--overwrite) is a
// new one: its other hard links keep their content. What this extract
// creates is registered with `cleanup`, which takes it back after a failure
// or a signal.
class Extractor : public PayloadVisitor {
  public:
    // Keeps references to the root and the cleanup, so both must outlive this object.
    Extractor(const Folder &root, bool overwrite, Cleanup &cleanup)
        : root_(root), overwrite_(overwrite), cleanup_(cleanup) {}

    // For lib/x/a.dll the folder part is "lib/x/" and the leaf "a.dll"; for a name without a slash
    // the folder part is empty and the file goes straight into the root.
    void begin_entry(const std::u16string &name, uint64_t) override {
        relative_ = extraction_path(name);
        const size_t slash = relative_.rfind('/');
        folder_ = slash == std::string::npos ? "" : relative_.substr(0, slash + 1);
        leaf_ = relative_.substr(folder_.size());
        open_folder();
        // The root was already handed to the cleanup by extract_command; only a folder opened for
        // this entry is new to it.
        if (dir_ == &entry_folder_) {
            SignalBlock block;
            cleanup_.hold(entry_folder_);
        }
        // A temporary name already taken, perhaps by a leftover, just moves on to the next number.
        // The counter is not reset between entries, so numbers found taken are not tried again.
        while (true) {
            temp_ = owned_name(".onefile-", attempt_++);
            // Covers creation and registration together: a signal between the two would leave a
            // file that the cleanup does not know of.
            SignalBlock block;
            file_ = create_new_file_in(*dir_, temp_);
            if (file_.valid()) {
                temp_item_ = cleanup_.add(folder_ + temp_, false, &root_, &file_);
                return;
            }
            if (errno != EEXIST) {
                fail("cannot create " + relative_, errno);
            }
        }
    }

    // The file being written and the entry's folder change only with the signals blocked: an
    // interrupt closes them.
    ~Extractor() override {
        SignalBlock block;
        file_.close();
        entry_folder_ = Folder();
    }

    void content(const char *data, size_t size) override {
        SignalBlock block;
        if (!write_whole(file_, data, size)) {
            fail("cannot write " + relative_, errno);
        }
    }

    // The file is closed before it is renamed, so that a write error reported only on closing
    // still keeps it from getting its real name.
    void end_entry() override {
        bool closed;
        {
            SignalBlock block;
            closed = file_.close();
        }
        if (!closed) {
            fail("cannot write " + relative_, errno);
        }
        // The folder must still be open here, as dir_ may point to entry_folder_, which is emptied
        // right after.
        put_in_place();
        {
            SignalBlock block;
            entry_folder_ = Folder();
        }
        // Counts entries written, so a name that occurs twice counts twice.
        ++files_;
    }

    uint64_t files() const {
        return files_;
    }

    // Builds the error without throwing it, so that the search before extraction and the rename
    // report the same message.
    Error exists(const std::string &relative) const {
        return Error(printable_bytes(root_.path()) + "/" + printable_bytes(relative) +
                     ": the file exists; extract replaces files only with --overwrite");
    }

  private:
    [[noreturn]] void fail(const std::string &what, int error_number) {
        throw Error(printable_bytes(root_.path()) + ": " + printable_bytes(what) + ": " +
                    errno_text(error_number));
    }

    // Opens the entry's folder below the root, creating the missing levels,
    // never through a symbolic link.
    void open_folder() {
        // Goes down one level at a time, each opened relative to the one before. The folder part
        // ends in a slash, so "lib/x/" gives "lib" and then "x", and an empty one leaves the root
        // in place.
        dir_ = &root_;
        size_t start = 0;
        for (size_t slash = folder_.find('/'); slash != std::string::npos;
             slash = folder_.find('/', start)) {
            const std::string component = folder_.substr(start, slash - start);
            const std::string path = folder_.substr(0, slash);
            {
                SignalBlock block;
                // Only a level made here is registered, so folders that were there before are not
                // taken back. One that exists is no error yet; opening it below decides whether it
                // will do.
                if (make_folder_in(*dir_, component)) {
                    cleanup_.add(path, true, &root_);
                } else if (errno != EEXIST) {
                    fail("cannot create the folder " + path, errno);
                }
            }
            // Opened into a separate object because dir_ may already point to entry_folder_, which
            // must stay open while its child is looked up.
            Folder next;
            if (!open_folder_in(*dir_, component, next)) {
                // Saved at once, since building the message could change errno.
                const int e = errno;
                fail("cannot open the folder " + path +
                         (e == ELOOP || e == ENOTDIR ? " (not a folder, or a symbolic link)" : ""),
                     e);
            }
            SignalBlock block;
            entry_folder_ = std::move(next);
            dir_ = &entry_folder_;
            start = slash + 1;
        }
    }

    // Renames the whole temporary file to the entry's name. A file this
    // extract wrote before under the same name is replaced, as the launcher
    // does; one that was there before only with --overwrite.
    void put_in_place() {
        SignalBlock block;
        const bool existed = exists_in(*dir_, leaf_);
        const bool ours = written_.count(relative_) != 0;
        if (existed && !ours && !overwrite_) {
            throw exists(relative_);
        }
        // Registered before the rename, so that the file never stands under its real name unknown
        // to the cleanup. A name that was occupied is not added: it is either registered from its
        // first write or belonged to the user.
        Cleanup::Item *created = existed ? nullptr : cleanup_.add(relative_, false, &root_);
        if (!rename_in(*dir_, temp_, leaf_, existed)) {
            const int e = errno;
            // The rename failed, so whatever stands under that name is not from this extract and
            // must not be removed.
            if (created != nullptr) {
                cleanup_.keep(created);
            }
            // The name can also be taken by someone else between the check above and the rename.
            if (e == EEXIST) {
                throw exists(relative_);
            }
            fail("cannot create " + relative_ + (e == EISDIR ? " (a folder is in the way)" : ""),
                 e);
        }
        // The temporary name no longer exists after the rename, so there is nothing left to take
        // back under it.
        cleanup_.keep(temp_item_);
        written_.insert(relative_);
    }

    const Folder &root_;
    bool overwrite_;
    Cleanup &cleanup_;
    std::string relative_, folder_, leaf_; // the entry's path, its folder part ("" or ".../")
    std::string temp_;                     // the temporary name in the entry's folder
    Cleanup::Item *temp_item_ = nullptr;
    unsigned attempt_ = 0;
    Folder entry_folder_;         // the entry's folder when it is not the root
    const Folder *dir_ = nullptr; // the root or entry_folder_
    File file_;
    uint64_t files_ = 0;
    std::set<std::string> written_; // files this extract wrote
};

// Creates the folder and its missing parents, registered with `cleanup`.
void make_directories(const std::string &path, Cleanup &cleanup) {
    // Tries each prefix in turn: a/b/c gives "a", "a/b" and "a/b/c". A leading separator gives an
    // empty prefix, which is skipped.
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = start;
        while (slash < path.size() && !is_separator(path[slash])) {
            ++slash;
        }
        const std::string partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) {
            continue;
        }
        SignalBlock block;
        FileStatus status;
        // A folder that already exists is left unregistered, so a failed extract does not remove
        // it.
        if (make_folder(partial)) {
            cleanup.add(partial, true);
        } else if (errno != EEXIST &&
                   // A drive ("C:") is no folder one could make.
                   !(status_of(partial, true, status) && status.type == FileType::folder)) {
            throw Error(printable_bytes(partial) +
                        ": cannot create the folder: " + errno_text(errno));
        }
    }
}

} // namespace

// Names are not checked for extraction here, so a payload that extract would refuse for its names
// can still be listed. The text is collected first and written in one go.
void list_command(const std::string &exe_path) {
    MappedFile file(exe_path);
    Validated v = validate(file, exe_path, false);
    const PayloadSummary &s = v.summary;
    std::string out;
    // The longest 64-bit number has 20 digits; with two spaces and the terminator that makes 23
    // bytes. Shorter sizes are padded to 12 columns.
    char line[64];
    for (const EntryInfo &entry : s.entries) {
        std::snprintf(line, sizeof line, "%12" PRIu64 "  ", entry.size);
        out += line;
        out += printable(entry.name);
        out += '\n';
    }
    // Longer text would be cut at 255 characters, so this is for numbers and short fixed words;
    // entry names are appended directly. The values pass through as variadic arguments and must
    // match the format's types exactly.
    auto add = [&](const char *format, auto... values) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, format, values...);
        out += buffer;
    };
    add("files: %zu\n", s.entries.size());
    add("bytes: %" PRIu64 "\n", s.content_bytes);
    add("compressed: %" PRIu64 "\n", s.frame_bytes);
    // The frame's share of the uncompressed stream, names and size fields included: 250 bytes from
    // a stream of 1000 give 25.00 %.
    add("ratio: %.2f %%\n",
        s.stream_bytes ? 100.0 * static_cast<double>(s.frame_bytes) / s.stream_bytes : 0.0);
    add("window: %" PRIu64 "\n", s.window_bytes);
    add("checksum: %s\n", s.checksum ? "yes" : "no");
    add("kind: %s\n", v.kind.c_str());
    add("main: %s\n", main_kind_name(v.where.main_kind));
    add("startup window: %s\n", v.where.startup_window == startup_window_image  ? "image"
                                : v.where.startup_window == startup_window_text ? "product name"
                                                                                : "off");
    out += start_mode_lines(v.cache);
    // Flushing brings out errors that buffering would otherwise hide until the program exits.
    if (!write_text(stdout, out) || std::fflush(stdout) != 0) {
        throw Error("cannot write the listing: " + errno_text(errno));
    }
}

void extract_command(const std::string &exe_path, const std::string &target_dir, bool quiet,
                     bool overwrite) {
    MappedFile file(exe_path);
    // Validate everything first, so that a damaged file writes nothing at all.
    Validated v = validate(file, exe_path, true);
    // Needed because make_directories skips empty prefixes and would accept an empty path without
    // making anything.
    if (target_dir.empty()) {
        throw UsageError("the target folder is empty");
    }
    Folder root;
    // Declared after the root: it removes relative to the root.
    Cleanup cleanup;
    make_directories(target_dir, cleanup);
    {
        SignalBlock block;
        if (!open_folder(target_dir, root)) {
            throw Error(printable_bytes(target_dir) +
                        ": cannot open the folder: " + errno_text(errno));
        }
        cleanup.hold(root);
    }
    // Declared after the cleanup and so destroyed before it: the open file and folder are closed
    // by the time the cleanup removes anything.
    Extractor extractor(root, overwrite, cleanup);
    if (!overwrite) {
        // The user's files stay untouched: refuse before writing anything.
        for (const EntryInfo &entry : v.summary.entries) {
            // Spares the user a late failure halfway through. put_in_place checks again, for files
            // that appear after this pass.
            std::string relative = extraction_path(entry.name);
            if (exists_in(root, relative)) {
                throw extractor.exists(relative);
            }
        }
    }
    // The second decoding, now with writing. The summary it returns is dropped, as the first pass
    // already gave the same one.
    decode_blob(file.data() + v.where.offset, v.where, &extractor);
    // Until this point an exception takes back every file and folder created; it must stay behind
    // the last step that can spoil the extract.
    cleanup.keep_all();
    if (!quiet) {
        std::fprintf(stderr, "extracted %" PRIu64 " files (%" PRIu64 " bytes) into %s\n",
                     extractor.files(), v.summary.content_bytes,
                     printable_bytes(target_dir).c_str());
    }
}

} // namespace onefile

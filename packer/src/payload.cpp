/*
 * Packs an application's files into one compressed blob inside an open output file, using three
 * threads. A reader thread lays out records and file bytes in input buffers, the calling thread
 * compresses them into one zstd frame, and a writer thread stores and hashes the result. Buffers
 * travel through a "full" channel to the next stage and come back through a "free" one, which
 * bounds the memory used. A stage that fails records its exception and cancels all four channels,
 * so no thread stays blocked and both can be joined before the error is rethrown.
 */
#include "payload.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "byte_order.hpp"
#include "channel.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// With six buffers, at most 24 MiB of input is held at a time.
constexpr size_t input_chunk = 4u << 20;  // bytes read per buffer
constexpr size_t input_buffers = 6;       // buffers in flight between reader and compressor
// At the limit of 64 buffers, output waiting for the disk takes up to 128 MiB.
constexpr size_t output_chunk = 2u << 20; // compressed bytes per buffer
// Buffers are made as needed: a few while writing keeps up, more while it
// falls behind.
constexpr size_t max_output_buffers = 64;

void write_all(const File &file, const std::string &shown, const char *data, size_t size,
               uint64_t offset) {
    if (!write_whole_at(file, data, size, offset)) {
        throw Error(shown + ": cannot write the payload: " + errno_text(errno));
    }
}

// A pipeline stage: a thread, the error it ended with, and a flag to stop it.
struct Stage {
    std::thread thread;
    // Null if the thread ended without throwing. The stage's own thread sets it, before it cancels
    // the channels.
    std::exception_ptr error;
};

// Owns one zstd compression context, so that write_blob frees it on every way out, exceptions
// included.
class ZstdContext {
  public:
    ZstdContext() : cctx_(ZSTD_createCCtx()) {
        if (!cctx_) {
            throw Error("cannot create the zstd compressor (out of memory)");
        }
    }
    ~ZstdContext() {
        ZSTD_freeCCtx(cctx_);
    }
    ZSTD_CCtx *get() {
        return cctx_;
    }
    // Turns zstd's error codes into an Error; the text in what only completes the message.
    void set(ZSTD_cParameter parameter, int value, const char *what) {
        size_t r = ZSTD_CCtx_setParameter(cctx_, parameter, value);
        if (ZSTD_isError(r)) {
            throw Error(std::string("zstd: cannot set ") + what + ": " + ZSTD_getErrorName(r));
        }
    }

  private:
    ZSTD_CCtx *cctx_;
};

// Reads the files in payload order and writes the payload stream into buffers.
class StreamReader {
  public:
    StreamReader(const Application &app, Channel<Buffer> &full, Channel<Buffer> &free)
        : app_(app), full_(full), free_(free) {}

    // A false result from a channel or a helper means the pipeline was cancelled. The method then
    // just returns, because the stage that cancelled has its own error to report.
    void run() {
        if (!free_.pop(current_)) {
            return;
        }
        current_.size = 0;
        for (const Entry &entry : app_.entries) {
            // A record header is the name as little-endian UTF-16, a zero unit, then the size in 8
            // bytes: a name of 3 units takes 6 + 2 + 8 = 16 bytes.
            unsigned char header[max_record_header_bytes];
            size_t n = 0;
            for (char16_t unit : entry.name) {
                store_le<uint16_t>(header + n, unit);
                n += 2;
            }
            store_le<uint16_t>(header + n, 0);
            n += 2;
            store_le<uint64_t>(header + n, entry.size);
            n += 8;
            if (!append(reinterpret_cast<const char *>(header), n)) {
                return;
            }
            if (!copy_file(entry)) {
                return;
            }
            ++files_done_;
            // The last buffer leaves through the push below rather than through flush, so it needs
            // the up-to-date count here.
            current_.files_done = files_done_;
        }
        const char end_marker[end_marker_bytes] = {};
        if (!append(end_marker, end_marker_bytes)) {
            return;
        }
        if (current_.size > 0) {
            full_.push(std::move(current_));
        }
        // Closing ends the compressor's pop loop once the input is complete. It happens only on
        // full success; a cancelled run returns earlier.
        full_.close();
    }

  private:
    // Trades the full buffer for an empty one, waiting until the compressor gives one back. After
    // false, current_ may hold no buffer, so callers must stop at once.
    bool flush() {
        current_.files_done = files_done_;
        if (!full_.push(std::move(current_)) || !free_.pop(current_)) {
            return false;
        }
        current_.size = 0;
        return true;
    }

    // Copies across buffer borders: with 5 bytes of room and a 16-byte header, 5 bytes go into
    // this buffer and 11 into the next.
    bool append(const char *data, size_t size) {
        while (size > 0) {
            if (current_.size == current_.capacity && !flush()) {
                return false;
            }
            size_t m = std::min(size, current_.capacity - current_.size);
            std::memcpy(current_.data.get() + current_.size, data, m);
            current_.size += m;
            data += m;
            size -= m;
        }
        return true;
    }

    // The record header with entry.size is already in the stream, so exactly that many bytes must
    // follow. A file that is now shorter or longer has to end the run, or every later record would
    // be misplaced.
    bool copy_file(const Entry &entry) {
        const std::string shown = printable_bytes(entry.path);
        File file = open_to_read(entry.path, false);
        if (!file.valid()) {
            throw Error(shown + ": cannot open: " + errno_text(errno));
        }
        // Asks the open file rather than the path, so the check covers the very file that is read
        // below.
        FileStatus st;
        if (!status_of(file, st) || st.type != FileType::regular || st.size != entry.size) {
            throw Error(shown + ": the file changed while it was being packed");
        }
        uint64_t remaining = entry.size;
        // One read past the end as well, to see that the file did not grow.
        while (true) {
            // Making room first keeps the read size above zero; a zero-byte read would look like
            // the end of the file.
            if (current_.size == current_.capacity && !flush()) {
                return false;
            }
            size_t want = current_.capacity - current_.size;
            if (remaining == 0) {
                char probe;
                long long n = read_some(file, &probe, 1);
                if (n != 0) {
                    throw Error(shown + (n < 0 ? ": cannot read: " + errno_text(errno)
                                               : std::string(": the file changed while it was "
                                                             "being packed")));
                }
                return true;
            }
            // The minimum is taken in 64 bits, so a large remaining count is not cut down before
            // the comparison. Short reads are fine: the loop goes on with what is left.
            want = static_cast<size_t>(std::min<uint64_t>(want, remaining));
            long long n = read_some(file, current_.data.get() + current_.size, want);
            if (n < 0) {
                throw Error(shown + ": cannot read: " + errno_text(errno));
            }
            if (n == 0) {
                throw Error(shown + ": the file changed while it was being packed");
            }
            current_.size += static_cast<size_t>(n);
            remaining -= static_cast<uint64_t>(n);
        }
    }

    const Application &app_;
    Channel<Buffer> &full_;
    Channel<Buffer> &free_;
    Buffer current_;
    uint64_t files_done_ = 0;
};

} // namespace

BlobInfo write_blob(const Application &app, const CompressionOptions &options, const File &file,
                    const std::string &shown, const BlobPlace &place, Progress *progress) {
    ZstdContext cctx;
    cctx.set(ZSTD_c_compressionLevel, options.level, "the compression level");
    // From here on the parameters must be set before the first compression call, as zstd fixes
    // them when the frame starts.
    cctx.set(ZSTD_c_checksumFlag, options.checksum ? 1 : 0, "the checksum flag");
    cctx.set(ZSTD_c_contentSizeFlag, 1, "the content size flag");
    // Zero threads still means one worker. zstd without workers may produce different bytes, so
    // staying in worker mode keeps the output the same for every thread count.
    cctx.set(ZSTD_c_nbWorkers, static_cast<int>(std::max(1u, options.threads)),
             "the number of worker threads");
    {
        // zstd's level tables never exceed 2^27 for a known size, but make sure.
        ZSTD_compressionParameters cp = ZSTD_getCParams(options.level, app.stream_bytes, 0);
        if (cp.windowLog > max_window_log) {
            cctx.set(ZSTD_c_windowLog, static_cast<int>(max_window_log), "the window size");
        }
    }
    // The pledged size goes into the frame header, and zstd reports an error at the end of the
    // frame if the input had another length.
    size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), app.stream_bytes);
    if (ZSTD_isError(r)) {
        throw Error(std::string("zstd: ") + ZSTD_getErrorName(r));
    }

    Channel<Buffer> in_full(input_buffers), in_free(input_buffers);
    Channel<Buffer> out_full(max_output_buffers), out_free(max_output_buffers);
    for (size_t i = 0; i < input_buffers; ++i) {
        in_free.push(Buffer::make(input_chunk));
    }
    size_t output_buffers = 0;
    // Prefers a returned buffer, then makes a new one, and only at the limit waits for the writer.
    // Only the calling thread uses it, so output_buffers needs no lock. False means cancelled.
    auto next_output = [&](Buffer &out) {
        if (out_free.try_pop(out)) {
            return true;
        }
        if (output_buffers < max_output_buffers) {
            ++output_buffers;
            out = Buffer::make(output_chunk);
            return true;
        }
        return out_free.pop(out);
    };

    Stage reader, writer;
    std::atomic<uint64_t> written{0};
    // The writer's alone until it has been joined.
    Sha256 hash;
    auto cancel_all = [&] {
        in_full.cancel();
        in_free.cancel();
        out_full.cancel();
        out_free.cancel();
    };
    reader.thread = std::thread([&] {
        try {
            StreamReader(app, in_full, in_free).run();
        } catch (...) {
            // The error is stored before the cancel, because the compressor looks at reader.error
            // once its pop fails.
            reader.error = std::current_exception();
            cancel_all();
        }
    });
    writer.thread = std::thread([&] {
        try {
            Buffer b;
            while (out_full.pop(b)) {
                // Subtracting avoids an overflow in the sum and cannot wrap, since this check
                // keeps written within max_bytes: with 100 allowed and 90 written, a buffer of 11
                // is refused.
                if (b.size > place.max_bytes - written) {
                    throw Error("the payload compresses to more than " +
                                format_bytes(place.max_bytes) +
                                ", the most a Windows executable can hold");
                }
                write_all(file, shown, b.data.get(), b.size, place.offset + written);
                hash.update(b.data.get(), b.size);
                written += b.size;
                b.size = 0;
                // A refused push means another stage cancelled, so the writer ends without an
                // error of its own.
                if (!out_free.push(std::move(b))) {
                    break;
                }
            }
        } catch (...) {
            writer.error = std::current_exception();
            cancel_all();
        }
    });

    std::exception_ptr main_error;
    uint64_t frame_bytes = 0;
    try {
        Buffer out;
        if (!next_output(out)) {
            throw Error("cancelled");
        }
        // The magic goes ahead of the frame in the first buffer and is not counted in frame_bytes.
        std::memcpy(out.data.get(), payload_magic, payload_magic_bytes);
        out.size = payload_magic_bytes;
        // Hands the full buffer to the writer and gets another. The "cancelled" error only unwinds
        // this thread; the stage that caused it has the error that gets reported.
        auto emit = [&] {
            if (!out_full.push(std::move(out)) || !next_output(out)) {
                throw Error("cancelled");
            }
            out.size = 0;
        };
        // Feeds zstd until the step is finished, passing on each output buffer as it fills.
        // Continue mode is finished when the input is used up, even if zstd still holds data back;
        // end mode only when zstd returns 0, with everything flushed.
        auto compress = [&](ZSTD_inBuffer &input, ZSTD_EndDirective mode) {
            while (true) {
                ZSTD_outBuffer output{out.data.get(), out.capacity, out.size};
                size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
                if (ZSTD_isError(left)) {
                    throw Error(std::string("zstd: ") + ZSTD_getErrorName(left));
                }
                // Counts only what this call added: if the buffer held 3 bytes and output.pos is
                // now 1003, the frame grew by 1000.
                frame_bytes += output.pos - out.size;
                out.size = output.pos;
                if (out.size == out.capacity) {
                    emit();
                }
                bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
                if (done) {
                    return;
                }
            }
        };
        Buffer in;
        uint64_t consumed = 0;
        while (in_full.pop(in)) {
            ZSTD_inBuffer input{in.data.get(), in.size, 0};
            compress(input, ZSTD_e_continue);
            consumed += in.size;
            if (progress) {
                progress->update(in.files_done, consumed);
            }
            in.size = 0;
            if (!in_free.push(std::move(in))) {
                break;
            }
        }
        // The pop loop also ends on a cancel. The count tells a complete stream from a cut one, so
        // a partial input is never closed off as a valid frame.
        if (reader.error || consumed != app.stream_bytes) {
            throw Error("cancelled");
        }
        ZSTD_inBuffer none{nullptr, 0, 0};
        compress(none, ZSTD_e_end);
        // Pad and trailer.
        unsigned char tail[trailer_alignment + trailer_bytes] = {};
        uint64_t pad = pad_bytes(frame_bytes);
        // The trailer follows the padding directly. With a frame of 1000 bytes and, say, 5 of
        // padding, the blob is 3 + 1000 + 5 + 8 = 1016 bytes.
        store_le<uint64_t>(tail + pad, trailer_offset(frame_bytes));
        size_t tail_size = static_cast<size_t>(pad + trailer_bytes);
        size_t offset = 0;
        // The tail may straddle two output buffers, so it is copied piecewise.
        while (offset < tail_size) {
            size_t m = std::min(tail_size - offset, out.capacity - out.size);
            std::memcpy(out.data.get() + out.size, tail + offset, m);
            out.size += m;
            offset += m;
            if (out.size == out.capacity) {
                emit();
            }
        }
        if (out.size > 0) {
            out_full.push(std::move(out));
        }
        // Lets the writer's loop end after the last buffer; without it the join below would wait
        // forever.
        out_full.close();
    } catch (...) {
        main_error = std::current_exception();
        cancel_all();
    }
    // Both threads use locals of this function by reference, so they must end before it returns or
    // throws. Only after the joins may the hash and the writer's error be read.
    reader.thread.join();
    writer.thread.join();
    // The first cause wins: a reader or writer failure explains a cancel here.
    for (const std::exception_ptr &e : {reader.error, writer.error, main_error}) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    BlobInfo info;
    info.frame_bytes = frame_bytes;
    info.blob_bytes = blob_bytes(frame_bytes);
    // Compares two independent counts, the bytes the writer stored and the size computed from the
    // frame length.
    if (written != info.blob_bytes) {
        throw Error("internal error: the blob was not written whole");
    }
    info.blob_hash = hash;
    return info;
}

} // namespace onefile

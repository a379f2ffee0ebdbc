#include "payload.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "../common/common.h"
#include "reader_internal.h"
#include "writers_internal.h"

static const unsigned char *payload_cursor;
static uint64_t payload_length;

static ZSTD_DStream *decompression_stream;
static ZSTD_inBuffer input;
static ZSTD_outBuffer window;
// What the last decompression step answered: 0 once the frame is complete.
static size_t last_step_result;

void set_payload_source(const unsigned char *blob, uint64_t length) {
    payload_cursor = blob;
    payload_length = length;
}

void open_payload() {
    const unsigned char *magic = payload_cursor;
    payload_cursor += onefile::payload_magic_bytes;
    if (payload_length < onefile::payload_magic_bytes ||
        memcmp(magic, onefile::payload_magic, onefile::payload_magic_bytes) != 0) {
        exit_with_message(message_no_header);
    }
    void *block = malloc(payload_window_size);
    if (block == nullptr) {
        exit_with_message(message_no_memory);
    }
    decompression_stream = ZSTD_createDStream();
    if (decompression_stream == nullptr) {
        exit_with_message(message_no_memory);
    }
    // The input also covers the pad and the trailer, which an intact frame
    // never reaches.
    input = {payload_cursor, static_cast<size_t>(payload_length - onefile::payload_magic_bytes), 0};
    window = {block, 0, 0};
    last_step_result = 1;
}

// One decompression step into the whole, drained window. Returns whether the
// step filled the window, which means the decoder may hold more output.
static bool decompress_step() {
    window.pos = 0;
    window.size = payload_window_size;
    last_step_result = ZSTD_decompressStream(decompression_stream, &window, &input);
    const bool filled = window.pos == payload_window_size;
    if (ZSTD_isError(last_step_result)) {
        exit_with_bad_data();
    }
    window.size = window.pos;
    window.pos = 0;
    return filled;
}

// One decompression step straight into a large destination, sparing the copy
// through the window; advances destination and count past what it produced.
// Returns whether the step filled what it was offered.
static bool decompress_into(unsigned char *&destination, uint64_t &count) {
    ZSTD_outBuffer direct = {destination, static_cast<size_t>(count), 0};
    last_step_result = ZSTD_decompressStream(decompression_stream, &direct, &input);
    if (ZSTD_isError(last_step_result)) {
        exit_with_bad_data();
    }
    destination += direct.pos;
    count -= direct.pos;
    return direct.pos == direct.size;
}

void read_payload(void *destination, uint64_t count) {
    unsigned char *out = static_cast<unsigned char *>(destination);
    bool window_filled = false;
    while (count > 0) {
        const size_t available = window.size - window.pos;
        if (available > 0) {
            const size_t taken = count < available ? static_cast<size_t>(count) : available;
            memcpy(out, static_cast<unsigned char *>(window.dst) + window.pos, taken);
            out += taken;
            window.pos += taken;
            count -= taken;
        } else if (input.pos < input.size || window_filled) {
            if (count >= payload_window_size) {
                window_filled = decompress_into(out, count);
            } else {
                window_filled = decompress_step();
            }
        } else {
            exit_with_bad_data();
        }
    }
}

void finish_payload() {
    // The end marker must also be the end of the frame: the decoder verifies
    // the content checksum only when it reaches the frame's end, so a frame
    // it has not seen complete might still be damaged.
    if (window.pos != window.size) {
        exit_with_bad_data();
    }
    while (last_step_result != 0) {
        const size_t consumed_before = input.pos;
        decompress_step();
        const bool progressed = input.pos != consumed_before;
        if (window.size != 0 || (!progressed && last_step_result != 0)) {
            exit_with_bad_data();
        }
    }
    ZSTD_freeDStream(decompression_stream);
    decompression_stream = nullptr;
    free(window.dst);
    window = {nullptr, 0, 0};
}

// Between the payload reader and unpacking; not part of the interface.
#pragma once

#include <stddef.h>

// The decompressor's output window.
constexpr size_t payload_window_size = 128 * 1024;

// Confirms that the frame ended together with the payload stream, then
// releases the decoder and the output window. A frame not complete there, or
// output left after the end marker, ends the process with exit code 2.
void finish_payload();

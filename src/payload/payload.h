// The payload blob carried in the executable, the streaming reader over its
// compressed frame, and unpacking its entry records into files.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The blob and its length are the symbols of <onefile/payload_format.h>.
#include <onefile/payload_format.h>

// Sets where open_payload finds the blob.
void set_payload_source(const unsigned char *blob, uint64_t length);

// Checks the blob's magic, allocates the output window and creates the
// decompression stream. Every failure ends the process with its message and
// exit code 2.
void open_payload();

// Copies exactly count bytes of the payload stream into destination. A frame
// that fails to decode, or ends while bytes are still owed, ends the process
// with exit code 2.
void read_payload(void *destination, uint64_t count);

// With stop_at_main_library, returns the main library path (the first
// record's target path below unpack_directory) as soon as the first name has
// been read, creating nothing. Without it, writes every entry record below
// unpack_directory (decompressing on the calling thread while writer threads
// create and write the files), confirms that the frame ends with the end
// marker, waits for the writers, releases the decoder and returns nullptr.
// Every failure ends the process, the first one found with its message.
const wchar_t *unpack_payload(const wchar_t *unpack_directory, bool stop_at_main_library);

// The main's target path once unpack_payload has read the first name; empty
// before.
const wchar_t *unpacked_main_path();

// The content bytes unpack_payload has written so far, and the entries it has
// closed, counting up to the build's content totals. Safe to read from any
// thread.
uint64_t unpacked_bytes();
uint64_t unpacked_entries();

// Stops unpacking's writer threads, if they run, and waits until each has
// closed the file it was writing, so that an error exit can delete the tree
// they lie in. Main thread only.
void close_unpacking_file();

// Makes sure the directory that is to hold file_path exists, creating missing
// levels deepest first; true when it exists at the end.
bool create_containing_directories(const wchar_t *file_path);

// Makes sure one directory exists, consulting and filling the directory
// cache; its parent must exist for a creation to succeed.
bool create_directory_cached(const wchar_t *directory_path);

// Creates the directory only when it does not exist yet, and caches it.
// False when it already existed or could not be made.
bool create_directory_exclusive(const wchar_t *directory_path);

// True once unpack_payload has made the unpack directory itself, which it
// makes only where nothing stood: the directory is this run's own. Safe to
// read from any thread.
bool is_unpack_directory_created();

// Between unpacking's reading side and its writer threads; not part of the
// interface. The main thread reads the payload stream into a bounded ring of
// slots and hands each file to a writer, which creates it and writes it.
#pragma once

#include <stdint.h>

// Allocates the ring and starts the writers; ends the process with the
// out-of-memory message when either cannot be had.
void start_writers();

// Reads size content bytes of the current entry record from the payload into
// the ring and hands them, with the target path, to the writer that owns the
// name. Returns as soon as the last byte is in the ring. A writer's failure
// or an interrupt found here ends the process (or this thread) as designed.
void queue_file(const wchar_t *target_path, const wchar_t *name, uint64_t size);

// After the end marker: waits until every file is written and closed, then
// releases the ring. A writer's failure ends the process with its message.
void finish_writers();

// Where the reading may stop: once a console event has begun a clean-up,
// stops the writers (each closes its file) and then this thread for good.
void stop_unpacking_if_interrupted();

// Ends the process with the decode error, once the writers have stopped and
// closed their files; a writer's failure recorded before it wins instead.
[[noreturn]] void exit_with_bad_data();

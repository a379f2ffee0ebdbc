#include "payload.h"

#include <atomic>
#include <stdint.h>
#include <wchar.h>
#include <windows.h>

#include "../common/common.h"
#include "../paths/paths.h"
#include "writers_internal.h"

// Measured under Wine (docs/internals.md): two writers take a fifth less time
// than one on the benchmark tree and two fifths less on a tree of many small
// files; three or four gain no more than the machine's spread, as the server
// answers one request at a time. The ring bounds what unpacking holds beyond
// the decoder; a larger one rides out more of a large file's writing.
constexpr int writer_count = 2;
constexpr size_t ring_size = 16 * 1024 * 1024;
constexpr size_t slot_content_size = 256 * 1024;
// A file's first slot carries its target path ahead of the content, so that
// a writer needs nothing from the reading side but the slot.
constexpr size_t slot_path_bytes = wide_path_capacity * sizeof(wchar_t);
constexpr size_t slot_size = slot_path_bytes + slot_content_size;
constexpr int slot_count = static_cast<int>(ring_size / slot_size);
// Writers call no more than the directory creation and the file calls.
constexpr SIZE_T writer_stack_reserve = 1024 * 1024;
constexpr int no_slot = -1;

struct Slot {
    wchar_t *path;
    unsigned char *content;
    DWORD bytes;
    // The slot begins a file (its path is set) or ends it.
    bool opens;
    bool closes;
    int next;
};

// A writer's slots in the order the stream holds them.
struct Queue {
    int head;
    int tail;
};

enum class Failure { none, open, write, decode };

// Everything below ring_lock is shared between the reading thread and the
// writers; each writer's file handle is its own.
static SRWLOCK ring_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE slot_freed = CONDITION_VARIABLE_INIT;
static CONDITION_VARIABLE work_queued[writer_count];
static Slot slots[slot_count];
static int free_slots = no_slot;
static Queue queues[writer_count];
static bool input_ended;
static bool stopping;
static Failure failure = Failure::none;
static DWORD failure_error;
static wchar_t failure_path[wide_path_capacity];

static void *ring;
static HANDLE writer_threads[writer_count];
static int started_writers;
static HANDLE writer_files[writer_count];
static std::atomic<uint64_t> content_bytes_written{0};
static std::atomic<uint64_t> entries_written{0};

uint64_t unpacked_bytes() {
    return content_bytes_written.load(std::memory_order_relaxed);
}

uint64_t unpacked_entries() {
    return entries_written.load(std::memory_order_relaxed);
}

// Under ring_lock: every waiter wakes and sees stopping.
static void wake_everyone() {
    WakeAllConditionVariable(&slot_freed);
    for (CONDITION_VARIABLE &queued : work_queued) {
        WakeAllConditionVariable(&queued);
    }
}

static void stop_all() {
    AcquireSRWLockExclusive(&ring_lock);
    stopping = true;
    wake_everyone();
    ReleaseSRWLockExclusive(&ring_lock);
}

// The first failure is the one reported, whichever thread found it.
static void record_failure(Failure kind, DWORD error, const wchar_t *path) {
    AcquireSRWLockExclusive(&ring_lock);
    if (failure == Failure::none) {
        failure = kind;
        failure_error = error;
        if (path != nullptr) {
            copy_wide_bounded(failure_path, path, wide_path_capacity);
        }
    }
    stopping = true;
    wake_everyone();
    ReleaseSRWLockExclusive(&ring_lock);
}

static void close_writer_file(int writer) {
    if (writer_files[writer] != nullptr) {
        CloseHandle(writer_files[writer]);
        writer_files[writer] = nullptr;
    }
}

// The next slot of this writer's files, or no_slot once there is nothing
// more to write or the unpacking stops.
static int take_work(int writer) {
    Queue &queue = queues[writer];
    AcquireSRWLockExclusive(&ring_lock);
    while (queue.head == no_slot && !input_ended && !stopping) {
        SleepConditionVariableSRW(&work_queued[writer], &ring_lock, INFINITE, 0);
    }
    const int slot = stopping ? no_slot : queue.head;
    if (slot != no_slot) {
        queue.head = slots[slot].next;
        if (queue.head == no_slot) {
            queue.tail = no_slot;
        }
    }
    ReleaseSRWLockExclusive(&ring_lock);
    return slot;
}

static void release_slot(int slot) {
    AcquireSRWLockExclusive(&ring_lock);
    slots[slot].next = free_slots;
    free_slots = slot;
    WakeConditionVariable(&slot_freed);
    ReleaseSRWLockExclusive(&ring_lock);
}

// False when the writer must stop: a failure, or an interrupt, whose
// clean-up must meet a tree that no longer grows.
static bool write_slot(int writer, const Slot &slot) {
    if (is_console_interrupted()) {
        stop_all();
        return false;
    }
    if (slot.opens) {
        // A directory that failed to be made shows up as the open failure.
        create_containing_directories(slot.path);
        HANDLE file = CreateFileW(slot.path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            record_failure(Failure::open, 0, slot.path);
            return false;
        }
        writer_files[writer] = file;
    }
    if (slot.bytes > 0) {
        DWORD written;
        if (!WriteFile(writer_files[writer], slot.content, slot.bytes, &written, nullptr)) {
            record_failure(Failure::write, GetLastError(), nullptr);
            return false;
        }
        content_bytes_written.fetch_add(slot.bytes, std::memory_order_relaxed);
    }
    if (slot.closes) {
        close_writer_file(writer);
        entries_written.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

static DWORD WINAPI writer_thread(void *parameter) {
    const int writer = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    for (int slot; (slot = take_work(writer)) != no_slot;) {
        if (!write_slot(writer, slots[slot])) {
            break;
        }
        release_slot(slot);
    }
    // Before the thread ends, so that an error exit or an interrupt that
    // waits for it can delete the tree.
    close_writer_file(writer);
    return 0;
}

// Waits until every writer has ended, each having closed its file.
static void stop_writers() {
    if (started_writers == 0) {
        return;
    }
    stop_all();
    WaitForMultipleObjects(static_cast<DWORD>(started_writers), writer_threads, TRUE, INFINITE);
    for (int i = 0; i < started_writers; i++) {
        CloseHandle(writer_threads[i]);
    }
    started_writers = 0;
}

void close_unpacking_file() {
    stop_writers();
}

// The writers have ended: an interrupt leaves the rest to the event's thread,
// a failure is reported.
[[noreturn]] static void end_stopped_unpacking() {
    stop_writers();
    stop_if_interrupted();
    switch (failure) {
    case Failure::open:
        exit_with_open_failure(failure_path);
    case Failure::write:
        exit_with_system_error(message_write_failed, failure_error);
    default:
        exit_with_message(message_bad_data);
    }
}

void exit_with_bad_data() {
    record_failure(Failure::decode, 0, nullptr);
    end_stopped_unpacking();
}

void stop_unpacking_if_interrupted() {
    if (is_console_interrupted()) {
        end_stopped_unpacking();
    }
}

void start_writers() {
    ring = VirtualAlloc(nullptr, slot_count * slot_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (ring == nullptr) {
        exit_with_message(message_no_memory);
    }
    unsigned char *at = static_cast<unsigned char *>(ring);
    for (int i = 0; i < slot_count; i++, at += slot_size) {
        slots[i] = {reinterpret_cast<wchar_t *>(at),     at + slot_path_bytes, 0, false, false,
                    i + 1 < slot_count ? i + 1 : no_slot};
    }
    free_slots = 0;
    input_ended = false;
    stopping = false;
    failure = Failure::none;
    for (int i = 0; i < writer_count; i++) {
        queues[i] = {no_slot, no_slot};
        InitializeConditionVariable(&work_queued[i]);
    }
    for (int i = 0; i < writer_count; i++) {
        writer_threads[i] = CreateThread(nullptr, writer_stack_reserve, writer_thread,
                                         reinterpret_cast<void *>(static_cast<intptr_t>(i)),
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (writer_threads[i] == nullptr) {
            exit_with_message(message_no_memory);
        }
        started_writers = i + 1;
    }
}

// Records with the same name, in any case, go to the same writer, which
// writes them in turn: the later replaces the earlier, as the stream orders.
static int writer_for(const wchar_t *name) {
    uint32_t hash = 2166136261u;
    for (; *name != L'\0'; name++) {
        hash = (hash ^ static_cast<uint32_t>(towupper(*name))) * 16777619u;
    }
    return static_cast<int>(hash % writer_count);
}

static int acquire_slot() {
    AcquireSRWLockExclusive(&ring_lock);
    while (free_slots == no_slot && !stopping) {
        SleepConditionVariableSRW(&slot_freed, &ring_lock, INFINITE, 0);
    }
    const bool stopped = stopping;
    const int slot = free_slots;
    if (!stopped) {
        free_slots = slots[slot].next;
    }
    ReleaseSRWLockExclusive(&ring_lock);
    if (stopped) {
        end_stopped_unpacking();
    }
    return slot;
}

static void hand_to_writer(int writer, int slot) {
    Queue &queue = queues[writer];
    AcquireSRWLockExclusive(&ring_lock);
    slots[slot].next = no_slot;
    if (queue.tail == no_slot) {
        queue.head = slot;
    } else {
        slots[queue.tail].next = slot;
    }
    queue.tail = slot;
    WakeConditionVariable(&work_queued[writer]);
    ReleaseSRWLockExclusive(&ring_lock);
}

void queue_file(const wchar_t *target_path, const wchar_t *name, uint64_t size) {
    const int writer = writer_for(name);
    uint64_t remaining = size;
    bool first = true;
    do {
        const int index = acquire_slot();
        stop_unpacking_if_interrupted();
        Slot &slot = slots[index];
        slot.opens = first;
        if (first) {
            copy_wide_bounded(slot.path, target_path, wide_path_capacity);
        }
        slot.bytes = remaining < slot_content_size ? static_cast<DWORD>(remaining)
                                                   : static_cast<DWORD>(slot_content_size);
        read_payload(slot.content, slot.bytes);
        remaining -= slot.bytes;
        slot.closes = remaining == 0;
        hand_to_writer(writer, index);
        first = false;
    } while (remaining > 0);
}

void finish_writers() {
    if (started_writers == 0) {
        return;
    }
    AcquireSRWLockExclusive(&ring_lock);
    input_ended = true;
    wake_everyone();
    ReleaseSRWLockExclusive(&ring_lock);
    WaitForMultipleObjects(static_cast<DWORD>(started_writers), writer_threads, TRUE, INFINITE);
    AcquireSRWLockShared(&ring_lock);
    const bool stopped = stopping;
    ReleaseSRWLockShared(&ring_lock);
    if (stopped) {
        end_stopped_unpacking();
    }
    stop_writers();
    VirtualFree(ring, 0, MEM_RELEASE);
    ring = nullptr;
}

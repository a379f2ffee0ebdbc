// A bounded queue between two threads, and a pool of reusable buffers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace onefile {

template <typename T> class Channel {
  public:
    // Blocks while the queue is full; false once the channel was cancelled.
    bool push(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cancelled_ && items_.size() >= capacity_) {
            changed_.wait(lock);
        }
        if (cancelled_) {
            return false;
        }
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    // Blocks while the queue is empty and open; false when closed and drained,
    // or cancelled.
    bool pop(T &item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cancelled_ && !closed_ && items_.empty()) {
            changed_.wait(lock);
        }
        if (cancelled_ || items_.empty()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return true;
    }
    // Takes an item only when one is queued at once.
    bool try_pop(T &item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_ || items_.empty()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return true;
    }
    // No more items will be pushed; pop drains what is queued.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Both sides give up at once.
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    explicit Channel(size_t capacity) : capacity_(capacity) {}

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
};

// A fixed-capacity byte buffer that travels between threads.
struct Buffer {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
    uint64_t files_done = 0; // producer's note: files completed up to this buffer's end

    static Buffer make(size_t capacity) {
        Buffer b;
        b.data.reset(new char[capacity]);
        b.capacity = capacity;
        return b;
    }
};

} // namespace onefile

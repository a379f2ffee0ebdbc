#include "cleanup.hpp"

#include <atomic>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "error.hpp"

namespace onefile {

namespace {

// Written only with the signals blocked; read by the signal handler, which
// may only use async-signal-safe calls.
constexpr int max_cleanup = 24;
char cleanup_paths[max_cleanup][4096];
bool cleanup_is_dir[max_cleanup];
volatile sig_atomic_t cleanup_count = 0;

constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void remove_registered() {
    for (int i = cleanup_count - 1; i >= 0; --i) {
        if (cleanup_is_dir[i]) {
            rmdir(cleanup_paths[i]);
        } else {
            unlink(cleanup_paths[i]);
        }
    }
}

extern "C" void on_fatal_signal(int signal_number) {
    remove_registered();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

SignalBlock::SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : interrupting_signals) {
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() {
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Cleanup::Cleanup() {
    for (int s : interrupting_signals) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, &saved_[s]);
    }
}

Cleanup::~Cleanup() {
    SignalBlock block;
    remove_registered();
    cleanup_count = 0;
    for (int s : interrupting_signals) {
        sigaction(s, &saved_[s], nullptr);
    }
}

void Cleanup::add(const std::string &path, bool is_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    SignalBlock block;
    if (cleanup_count >= max_cleanup || path.size() >= sizeof cleanup_paths[0]) {
        throw Error("internal error: too many temporary files");
    }
    std::strcpy(cleanup_paths[cleanup_count], path.c_str());
    cleanup_is_dir[cleanup_count] = is_dir;
    // The entry is whole before a handler on any thread can see it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cleanup_count = cleanup_count + 1;
}

void Cleanup::forget(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    SignalBlock block;
    for (int i = 0; i < cleanup_count; ++i) {
        if (path == cleanup_paths[i]) {
            cleanup_paths[i][0] = '\0';
        }
    }
}

} // namespace onefile

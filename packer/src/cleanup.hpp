// The files and folders a pack command creates, removed again when it fails
// or is interrupted.
#pragma once

#include <csignal>
#include <mutex>
#include <string>

namespace onefile {

// Blocks the interrupting signals on this thread while it lives.
class SignalBlock {
  public:
    SignalBlock();
    ~SignalBlock();

  private:
    sigset_t old_;
};

// Everything registered is removed, newest first, when this ends or when the
// process gets SIGINT, SIGTERM, SIGHUP or SIGQUIT. One at a time per process.
class Cleanup {
  public:
    Cleanup();
    ~Cleanup();
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;
    // Registers a path before it is created; any thread may call it.
    void add(const std::string &path, bool is_dir);
    // The path was renamed into its final place: it stays.
    void forget(const std::string &path);

  private:
    std::mutex mutex_;
    struct sigaction saved_[NSIG];
};

} // namespace onefile

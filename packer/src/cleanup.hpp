// The files and folders a command creates, removed again when it fails or is
// ended by a signal, and the names of its temporary files.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform.hpp"

namespace onefile {

// Holds off the interrupts that Cleanup handles on this thread while it lives.
using SignalBlock = InterruptBlock;

// Everything registered and not kept is removed, newest first, when this ends
// or when the process is interrupted (catch_interrupts says by what). One at
// a time per process.
class Cleanup {
  public:
    struct Item;

    Cleanup();
    ~Cleanup();
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;
    // Registers a path, relative to `folder` (which must outlive this) when given,
    // before it is created (or, with the signals blocked, right after); any thread may call it.
    // `open` is the file at path while this process holds it open: it is closed before path is
    // removed, as Windows keeps an open file's name, and with it its folder, until the file is
    // closed. So that it is never closed under a call, it changes (is opened, moved, closed)
    // only inside a SignalBlock, and on Windows, whose interrupts come on a thread of their
    // own, is used only inside one too.
    Item *add(const std::string &path, bool is_dir, const Folder *folder = nullptr,
              File *open = nullptr);
    // A folder this process holds open: closed, as `open` is, before what was registered before
    // it is removed (Windows removes a folder only once nothing holds it or what lies in it).
    void hold(Folder &folder);
    // The item stays: it was renamed into its final place, or is gone.
    void keep(Item *item);
    // Everything registered so far stays: the command has done its work.
    void keep_all();

  private:
    std::mutex mutex_;
};

// Temporary names that say which process of which host owns them, so that a
// later run can tell what an ended one (even one killed by SIGKILL) left
// behind: a prefix, then HOST-PID-, then six characters.
//
// Creates a file (its owner's only, open for writing) under such a name in `folder`,
// registered with `cleanup`. Throws Error: `failure` and the system's reason.
struct OwnedFile {
    File file;
    std::string path;
    Cleanup::Item *item;
};
OwnedFile create_owned_file(Cleanup &cleanup, const std::string &folder, const std::string &prefix,
                            const std::string &failure);

// An owned name for a caller that creates the file itself, O_EXCL relative to
// an open folder: each `attempt` gives other six characters.
std::string owned_name(const std::string &prefix, unsigned attempt);

// Removes from `folder` the files that this user's processes on this host that have
// ended left under owned names of the form LEAD, any text, MIDDLE, then
// HOST-PID- and six characters. Failures are ignored: it only tidies up.
void remove_stale(const std::string &folder, const std::string &lead, const std::string &middle);

} // namespace onefile

#include "cleanup.hpp"

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "error.hpp"

namespace onefile {

// Written only with the signals blocked and read by the signal handler, which
// may only use async-signal-safe calls: the list only grows while a Cleanup
// lives, each item is whole before it is published, and `live` is lock-free.
struct Cleanup::Item {
    Item(const std::string &item_path, const Folder *item_folder, File *item_open, bool item_is_dir,
         Item *item_next)
        : path(item_path), folder(item_folder), open(item_open), is_dir(item_is_dir),
          next(item_next) {}
    const std::string path;
    const Folder *const folder;
    File *const open;
    const bool is_dir;
    Item *const next; // the one registered before
    std::atomic<bool> live{true};
};

namespace {

std::atomic<Cleanup::Item *> newest_item{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && decltype(newest_item)::is_always_lock_free,
              "the interrupt routine reads them");

void remove_registered() {
    for (Cleanup::Item *item = newest_item.load(std::memory_order_acquire); item != nullptr;
         item = item->next) {
        if (item->live.load(std::memory_order_acquire)) {
            if (item->open != nullptr) {
                item->open->close();
            }
            if (!item->path.empty()) {
                remove_entry(item->folder, item->path.c_str(), item->is_dir);
            }
        }
    }
}

// The host part of owned names: the host name, with anything that is not a
// letter, digit, '-' or '.' as '_'.
const std::string &host_tag() {
    static const std::string tag = [] {
        std::string out;
        for (const char *c = host_name().c_str(); *c != '\0' && out.size() < 64; ++c) {
            const bool plain =
                std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.';
            out += plain ? *c : '_';
        }
        return out.empty() ? std::string("host") : out;
    }();
    return tag;
}

std::string owner_tag() {
    return host_tag() + "-" + std::to_string(own_process_id()) + "-";
}

constexpr size_t owned_random_chars = 6;

// The ID of the process that owns `name`, when it has the owned form with
// `lead` and `middle` and this host; 0 otherwise.
unsigned long owner_of(const std::string &name, const std::string &lead,
                       const std::string &middle) {
    if (name.size() < owned_random_chars + 3 || name.compare(0, lead.size(), lead) != 0) {
        return 0;
    }
    size_t dash = name.size() - owned_random_chars - 1;
    if (name[dash] != '-') {
        return 0;
    }
    size_t digits = dash;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) {
        --digits;
    }
    if (digits == dash || dash - digits > 9 || digits == 0 || name[digits - 1] != '-') {
        return 0;
    }
    const std::string owner = middle + host_tag();
    const size_t owner_end = digits - 1;
    if (owner_end < lead.size() + owner.size() ||
        name.compare(owner_end - owner.size(), owner.size(), owner) != 0) {
        return 0;
    }
    return std::stoul(name.substr(digits, dash - digits));
}

} // namespace

Cleanup::Cleanup() {
    catch_interrupts(remove_registered);
}

Cleanup::~Cleanup() {
    SignalBlock block;
    remove_registered();
    Item *item = newest_item.exchange(nullptr);
    release_interrupts();
    while (item != nullptr) {
        Item *next = item->next;
        delete item;
        item = next;
    }
}

Cleanup::Item *Cleanup::add(const std::string &path, bool is_dir, const Folder *folder,
                            File *open) {
    // In this order, as callers that hold a SignalBlock already do: on Windows it is a lock.
    SignalBlock block;
    std::lock_guard<std::mutex> lock(mutex_);
    Item *item = new Item(path, folder, open, is_dir, newest_item.load(std::memory_order_relaxed));
    newest_item.store(item, std::memory_order_release);
    return item;
}

void Cleanup::hold(Folder &folder) {
    add("", true, nullptr, &folder.handle());
}

void Cleanup::keep(Item *item) {
    item->live.store(false, std::memory_order_release);
}

void Cleanup::keep_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Item *item = newest_item.load(std::memory_order_acquire); item != nullptr;
         item = item->next) {
        keep(item);
    }
}

std::string owned_name(const std::string &prefix, unsigned attempt) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string chars(owned_random_chars, '0');
    for (size_t i = owned_random_chars; i-- > 0; attempt /= 36) {
        chars[i] = digits[attempt % 36];
    }
    return prefix + owner_tag() + chars;
}

OwnedFile create_owned_file(Cleanup &cleanup, const std::string &folder, const std::string &prefix,
                            const std::string &failure) {
    for (unsigned attempt = 0;; ++attempt) {
        const std::string path = folder + "/" + owned_name(prefix, attempt);
        SignalBlock block;
        File file = create_new_file(path);
        if (file.valid()) {
            Cleanup::Item *item = cleanup.add(path, false);
            return OwnedFile{std::move(file), path, item};
        }
        if (errno != EEXIST) {
            throw Error(failure + ": " + errno_text(errno));
        }
    }
}

void remove_stale(const std::string &folder, const std::string &lead, const std::string &middle) {
    std::vector<std::string> names;
    list_folder(folder, names);
    for (const std::string &name : names) {
        const unsigned long owner = owner_of(name, lead, middle);
        // A process ID in use may belong to another program by now: then the
        // leftover stays, which is harmless; a live pack is never touched.
        if (owner == 0 || owner == own_process_id() || !process_has_ended(owner)) {
            continue;
        }
        const std::string path = folder + "/" + name;
        FileStatus status;
        if (status_of(path, false, status) && status.mine && status.type == FileType::regular) {
            remove_entry(nullptr, path.c_str(), false);
        }
    }
}

} // namespace onefile

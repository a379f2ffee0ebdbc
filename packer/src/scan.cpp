#include "scan.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include "error.hpp"
#include "names.hpp"
#include "platform.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

std::string join(const std::string &folder, const std::string &relative) {
    if (relative.empty()) {
        return folder;
    }
    if (!folder.empty() && is_separator(folder.back())) {
        return folder + relative;
    }
    return folder + "/" + relative;
}

[[noreturn]] void fail(const std::string &path, const std::string &problem) {
    throw Error(printable_bytes(path) + ": " + problem);
}

const char *symlink_policy =
    "is a symbolic link; onefile-pack does not follow links inside the application folder "
    "(replace it by the file or folder it points to)";

struct Walker {
    const std::string &folder;
    std::vector<Entry> files;
    std::vector<std::string> empty_folders;

    // `relative` is the directory below the folder ("" for the folder itself).
    void walk(const std::string &relative) {
        std::string dir_path = join(folder, relative);
        std::vector<std::string> children;
        if (!list_folder(dir_path, children)) {
            fail(dir_path, "cannot read the folder: " + errno_text(errno));
        }
        if (children.empty() && !relative.empty()) {
            empty_folders.push_back(dir_path);
        }
        // Any order will do (the payload order is fixed later); sorting only
        // makes the first error reported independent of the listing order.
        std::sort(children.begin(), children.end());
        for (const std::string &child : children) {
            std::string child_relative = relative.empty() ? child : relative + "/" + child;
            std::string child_path = join(folder, child_relative);
            std::u16string name;
            if (auto problem = entry_name_problem(child_relative, name)) {
                // A directory's name is checked as a prefix of its files' names;
                // the checks are the same, so report it here, once. Before the
                // attributes: Windows lists some names it cannot open (a device
                // name, a share that holds Linux names).
                fail(child_path, *problem);
            }
            FileStatus st;
            if (!status_of(child_path, false, st)) {
                fail(child_path, "cannot read its attributes: " + errno_text(errno));
            }
            if (st.type == FileType::link) {
                fail(child_path, symlink_policy);
            } else if (st.type == FileType::folder) {
                walk(child_relative);
            } else if (st.type == FileType::regular) {
                files.push_back(Entry{child_path, child_relative, std::move(name), st.size});
            } else {
                fail(child_path, "is not a regular file or folder (a device, pipe or socket "
                                 "cannot be packed)");
            }
        }
    }
};

void check_case_collisions(const std::string &folder, const std::vector<Entry> &files) {
    // Every file and every folder on the way to it; Windows folds case, so two
    // of them that differ only in case would be one file or folder there.
    std::map<std::u16string, std::u16string> seen;
    for (const Entry &file : files) {
        size_t pos = 0;
        while (true) {
            size_t end = file.name.find(u'\\', pos);
            std::u16string prefix = file.name.substr(0, end);
            auto [it, inserted] = seen.emplace(case_fold(prefix), prefix);
            if (!inserted && it->second != prefix) {
                std::string a = *utf16_to_utf8(it->second);
                std::string b = *utf16_to_utf8(prefix);
                for (std::string *s : {&a, &b}) {
                    std::replace(s->begin(), s->end(), '\\', '/');
                }
                if (b < a) {
                    std::swap(a, b);
                }
                fail(join(folder, b), "differs from '" + printable_bytes(a) +
                                          "' only in letter case; on Windows they would be "
                                          "the same file");
            }
            if (end == std::u16string::npos) {
                break;
            }
            pos = end + 1;
        }
    }
}

} // namespace

uint64_t record_bytes(const Entry &entry) {
    return 2 * (entry.name.size() + 1) + 8 + entry.size;
}

Application scan_application(const std::string &folder, const std::string &main_library) {
    FileStatus st;
    if (folder.empty()) {
        throw UsageError("the application folder is empty");
    }
    if (!status_of(folder, true, st)) {
        fail(folder, errno == ENOENT ? std::string("application folder not found")
                                     : "cannot open the application folder: " + errno_text(errno));
    }
    if (st.type != FileType::folder) {
        fail(folder, "the application folder is not a folder");
    }

    // The main library, named relative to the folder.
    std::string main_relative = main_library;
    std::replace(main_relative.begin(), main_relative.end(), '\\', '/');
    std::u16string main_name;
    if (main_library.empty()) {
        throw UsageError("--main: the main library's name is empty");
    }
    if (auto problem = entry_name_problem(main_relative, main_name)) {
        throw Error("--main " + printable_bytes(main_library) + ": " + *problem);
    }
    std::string main_path = join(folder, main_relative);
    if (!status_of(main_path, false, st)) {
        fail(main_path, errno == ENOENT || errno == ENOTDIR
                            ? std::string("main library not found in the application folder")
                            : "cannot read the main library: " + errno_text(errno));
    }
    if (st.type == FileType::link) {
        fail(main_path, symlink_policy);
    }
    if (st.type != FileType::regular) {
        fail(main_path, "the main library is not a regular file");
    }

    Walker walker{folder, {}, {}};
    walker.walk("");
    check_case_collisions(folder, walker.files);

    Application app;
    app.empty_folders = std::move(walker.empty_folders);
    std::vector<Entry> &files = walker.files;
    auto main_it = std::find_if(files.begin(), files.end(),
                                [&](const Entry &e) { return e.name == main_name; });
    if (main_it == files.end()) {
        // Cannot happen after the lstat above unless the folder changed meanwhile.
        fail(main_path, "main library not found in the application folder");
    }
    app.entries.push_back(std::move(*main_it));
    files.erase(main_it);
    std::sort(files.begin(), files.end(),
              [](const Entry &a, const Entry &b) { return entry_order_less(a.name, b.name); });
    for (Entry &file : files) {
        app.entries.push_back(std::move(file));
    }
    app.stream_bytes = 2; // the end marker
    for (const Entry &entry : app.entries) {
        app.content_bytes += entry.size;
        app.stream_bytes += record_bytes(entry);
    }
    return app;
}

} // namespace onefile

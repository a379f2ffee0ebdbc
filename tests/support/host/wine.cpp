/*
 * Ties the host's view of a Wine prefix to the Windows side: its start command, its processes and
 * its paths. windows_path measures against sandbox, which reads the drive link below wine_prefix.
 * Both folders are worked out at first use and kept, so a later change of WINEPREFIX or of the
 * link goes unnoticed; an attempt that throws is made again at the next call.
 */
#include "support/host/wine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

// The whole of a file of /proc; empty when the process has ended or is not ours to read.
std::string proc_file(const fs::path &path) {
    std::string text;
    // A process may end while it is read: what was read until then is all there is.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    // Reads until nothing more comes, since files of /proc do not tell their length beforehand and
    // an environment can exceed one chunk.
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

} // namespace

std::vector<std::string> wine_command(const fs::path &program) {
    return {ONEFILE_WINE_START, program.string()};
}

const fs::path &wine_prefix() {
    static const fs::path prefix = [] {
        const char *named = std::getenv("WINEPREFIX");
        if (named == nullptr || *named == '\0') {
            throw std::runtime_error("WINEPREFIX is not set");
        }
        return fs::path(named);
    }();
    return prefix;
}

std::vector<int> processes_with(const std::string &text, const fs::path &prefix) {
    const std::string variable = "WINEPREFIX=" + prefix.string();
    std::vector<int> found;
    std::error_code error;
    // With an error code, a /proc that cannot be opened gives an empty result instead of an
    // exception.
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string command = proc_file(entry.path() / "cmdline");
        // The arguments are separated by NUL; as blanks they let a text such as "sh -c" match
        // across two of them.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) == std::string::npos) {
            continue;
        }
        // Every variable ends in NUL; one more in front lets the first match as the others do.
        const std::string environment = std::string(1, '\0') + proc_file(entry.path() / "environ");
        // The NUL on both sides makes the match exact: "/nonexistent" does not find a process of
        // "/nonexistent/ours". The prefix must therefore be spelled as it was when the process
        // started.
        if (environment.find(std::string(1, '\0') + variable + std::string(1, '\0')) !=
            std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

const fs::path &sandbox() {
    static const fs::path folder = [] {
        const fs::path &prefix = wine_prefix();
        fs::path target = fs::read_symlink(prefix / "dosdevices" / "z:");
        if (target == "/") {
            throw std::runtime_error("drive Z: of " + prefix.string() +
                                     " is the whole file system; start the prefix with "
                                     "scripts/wineprefix up");
        }
        // Normalized like the host path in windows_path, because the two are compared there
        // component by component.
        return fs::absolute(target).lexically_normal();
    }();
    return folder;
}

std::string windows_path(const fs::path &host_path) {
    // Worked out from the names alone, so the file need not exist and links are not followed. With
    // the sandbox "/s", "/s/a/../b/c.txt" becomes "b/c.txt" and then "Z:\b\c.txt".
    const fs::path relative =
        fs::absolute(host_path).lexically_normal().lexically_relative(sandbox());
    // A first component of ".." means the path leaves the sandbox. Whole components are compared,
    // so a file named "..data" is still accepted.
    if (relative.empty() || *relative.begin() == "..") {
        throw std::runtime_error(host_path.string() + " is not inside the sandbox " +
                                 sandbox().string());
    }
    std::string path = "Z:\\";
    if (relative != ".") {
        path += relative.string();
    }
    for (auto &unit : path) {
        if (unit == '/') {
            unit = '\\';
        }
    }
    // A host path ending in '/' loses its last backslash, but the root "Z:\", three characters
    // long, keeps it.
    if (path.size() > 3 && path.back() == '\\') {
        path.pop_back();
    }
    return path;
}

} // namespace test_support

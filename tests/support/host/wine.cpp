#include "support/host/wine.hpp"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

std::vector<std::string> wine_command(const fs::path &program) {
    return {ONEFILE_WINE_START, program.string()};
}

const fs::path &sandbox() {
    static const fs::path folder = [] {
        const char *prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == '\0') {
            throw std::runtime_error("WINEPREFIX is not set");
        }
        fs::path target = fs::read_symlink(fs::path(prefix) / "dosdevices" / "z:");
        if (target == "/") {
            throw std::runtime_error(std::string("drive Z: of ") + prefix +
                                     " is the whole file system; start the prefix with "
                                     "scripts/wineprefix up");
        }
        return fs::absolute(target).lexically_normal();
    }();
    return folder;
}

std::string windows_path(const fs::path &host_path) {
    const fs::path relative =
        fs::absolute(host_path).lexically_normal().lexically_relative(sandbox());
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
    if (path.size() > 3 && path.back() == '\\') {
        path.pop_back();
    }
    return path;
}

} // namespace test_support

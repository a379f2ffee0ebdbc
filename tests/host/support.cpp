#include "support.hpp"

#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace onefile::test {

std::string pseudo_random_bytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Small alphabet: compressible, but not to nothing.
        out[i] = static_cast<char>('a' + (x % 16));
    }
    return out;
}

Ran run(const std::vector<std::string> &argv, const fs::path &directory,
        const std::map<std::string, std::string> &environment) {
    test_support::RunOptions options;
    options.directory = directory;
    options.environment = environment;
    options.capture_err = true;
    return test_support::run_program(argv, options);
}

fs::path find_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return fs::path(dir) / name;
        }
    }
    return {};
}

bool in_path(const std::string &name) {
    return !find_in_path(name).empty();
}

} // namespace onefile::test

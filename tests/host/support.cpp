#include "support.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

std::string fake_pe(const std::string &rdata) {
    std::string pe(0x200, '\0');
    pe[0] = 'M', pe[1] = 'Z';
    pe[0x3C] = 0x40;
    std::memcpy(&pe[0x40], "PE\0\0", 4);
    pe[0x44] = static_cast<char>(0x64), pe[0x45] = static_cast<char>(0x86); // x86-64
    pe[0x46] = 1;                                                           // one section
    pe[0x54] = static_cast<char>(0xF0);                                     // optional header
    const size_t section = 0x40 + 24 + 0xF0;
    std::memcpy(&pe[section], ".rdata\0\0", 8);
    uint32_t size = static_cast<uint32_t>(rdata.size()), offset = 0x200;
    std::memcpy(&pe[section + 8], &size, 4);
    std::memcpy(&pe[section + 16], &size, 4);
    std::memcpy(&pe[section + 20], &offset, 4);
    return pe + rdata;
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

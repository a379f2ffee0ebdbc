// Shared test helpers: temporary folders, files, running commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace onefile::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const {
        return path_;
    }
    fs::path operator/(const std::string &relative) const {
        return path_ / relative;
    }

  private:
    fs::path path_;
};

void write_file(const fs::path &path, const std::string &content);
std::string read_file(const fs::path &path);

// Bytes that compress a little but not away, the same for the same seed.
std::string pseudo_random_bytes(size_t size, uint32_t seed);

// Every regular file below `root`: '/'-separated relative path -> content.
std::map<std::string, std::string> tree_contents(const fs::path &root);

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the given arguments, in `cwd` when not empty,
// with `env` added to (or, for empty values, removed from) the environment.
RunResult run(const std::vector<std::string> &argv, const fs::path &cwd = {},
              const std::map<std::string, std::string> &env = {});

// Where the named program is in PATH (empty when it is not), and whether it is.
fs::path find_in_path(const std::string &name);
bool in_path(const std::string &name);

} // namespace onefile::test

// Turning a payload blob into the one-file executable with the mingw-w64
// tools: the generated assembly and resource files, and running the tools.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace onefile {

struct Toolchain {
    std::string as;      // x86_64-w64-mingw32-as
    std::string windres; // x86_64-w64-mingw32-windres
    std::string gxx;     // x86_64-w64-mingw32-g++
};

// Looks the three tools up in PATH; throws Error naming the first one that
// is missing and how to install it.
Toolchain find_toolchain();

// The launcher library: `override_path` when given, else
// <directory of onefile-pack>/../lib/onefile/libonefile_launcher.a. Throws
// Error when it is missing.
std::string find_launcher_library(const std::string &override_path);

// The four numbers of an "a.b.c.d" version, each 0..65535; throws UsageError.
std::array<unsigned, 4> parse_version(const std::string &text);

struct ExecutableTexts {
    std::u16string company;
    std::u16string product;
    std::u16string version;
    std::array<unsigned, 4> version_numbers{};
};

// Generated sources, independent of any path or clock.
std::string payload_assembly(uint64_t blob_length, const ExecutableTexts &texts);
std::string resource_script(const ExecutableTexts &texts, bool with_icon);
std::string application_manifest();

// Checks that a file is a Windows .ico file (header and directory); throws Error.
void check_icon(const std::string &path, const std::string &data);

// A started tool, waited for by `wait`.
class ToolRun {
  public:
    // Starts `argv` in `cwd`; its output goes to `log_path` (inside cwd).
    ToolRun(const std::vector<std::string> &argv, const std::string &cwd,
            const std::string &log_path);
    ~ToolRun();
    // Throws Error with the tool's name and output when it failed.
    void wait();

  private:
    std::string name_;
    std::string log_path_;
    int pid_ = -1;
};

} // namespace onefile

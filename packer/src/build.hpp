// Building the launcher image: the files the link needs, written into a work
// folder, and the link with lld.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kind.hpp"

namespace onefile {

class Cleanup;
class LinkedImage;

struct Toolchain {
    std::string windres; // x86_64-w64-mingw32-windres
    std::string gxx;     // x86_64-w64-mingw32-g++-posix: where the start files and libraries lie
    std::string lld;     // ld.lld, LLVM's linker (Debian's lld, version 14)
};

// Looks the tools up in PATH; throws Error naming the first one that is
// missing and the Debian package that has it.
Toolchain find_toolchain();

struct LauncherLibrary {
    std::string path;
    std::string directory; // for -L
    std::string name;      // for -l: libNAME.a
};

// The launcher library: `override_path` when given, else
// <directory of onefile-pack>/../lib/onefile/libonefile_launcher.a. Throws
// Error when it is missing or not named lib*.a.
LauncherLibrary find_launcher_library(const std::string &override_path);

// The four numbers of an "a.b.c.d" version, each 0..65535; throws UsageError.
std::array<unsigned, 4> parse_version(const std::string &text);

struct ExecutableTexts {
    std::u16string company;
    std::u16string product;
    std::u16string version;
    std::array<unsigned, 4> version_numbers{};
};

// Generated sources, independent of any path or clock.
std::string resource_script(const ExecutableTexts &texts, bool with_icon);
std::string application_manifest();

// Checks that a file is a Windows .ico file (header and directory); throws Error.
void check_icon(const std::string &path, const std::string &data);

// The temporary folder of one pack command, below $TMPDIR (else /tmp).
class WorkFolder {
  public:
    // Creates the folder; it and every file named through `file` are removed
    // by `cleanup`.
    explicit WorkFolder(Cleanup &cleanup);
    // The path of a file in the folder, registered for removal before it exists.
    std::string file(const std::string &name);
    const std::string &path() const {
        return path_;
    }

  private:
    Cleanup &cleanup_;
    std::string path_;
};

// Writes the resources and the object of build-time values into `work` and
// links them with the launcher library: the launcher image of the given kind
// with an empty payload section. `icon` is the .ico file's content, or empty.
// Throws Error with the failing tool's output.
LinkedImage link_launcher(const Toolchain &tools, const LauncherLibrary &library,
                          const ExecutableTexts &texts, const std::string &icon,
                          ExecutableKind kind, WorkFolder &work);

// A started tool, waited for by `wait`.
class ToolRun {
  public:
    // Starts `argv` in `cwd`; its output goes to the file `log_path`.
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

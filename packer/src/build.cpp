#include "build.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_order.hpp"
#include "error.hpp"
#include "files.hpp"
#include "image.hpp"
#include "cleanup.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// What the mingw-w64 driver gives the linker for a static, wide-entry program
// (x86_64-w64-mingw32-g++-posix -v -municode -static): the start files around
// the objects, and the runtime libraries after the launcher's. Of the driver's
// further system libraries the launcher imports from shell32 and user32 (its
// session window) only, which the link names beside the launcher library.
const char *const start_file = "crt2u.o";
const char *const begin_file = "crtbegin.o";
const char *const end_file = "crtend.o";
const char *const runtime_libraries[] = {"-lstdc++", "-lmingw32",  "-lgcc",
                                         "-lgcc_eh", "-lmoldname", "-lmingwex",
                                         "-lmsvcrt", "-lkernel32", "-lpthread"};
// The image's properties, all in one place; the subsystem is the kind's.
// The main thread's stack: reserve, commit.
const char *const stack_sizes = "9863168,4096";
// Sections that start on page boundaries in the file let the loader map the
// payload from the file; Wine copies every section of an image laid out
// otherwise into private memory at each start.
const char *const file_alignment = "4096";

std::string search_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string self_directory() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        throw Error("cannot find where onefile-pack itself lies (/proc/self/exe)");
    }
    std::string self(buffer, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

void append_hex_unit(std::string &out, const char *format, unsigned unit) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, unit);
    out += buffer;
}

// A wide resource-script string literal: L"...", every non-ASCII or special
// unit as a four-digit \x escape, quotes doubled.
std::string rc_wide_literal(const std::u16string &text) {
    std::string out = "L\"";
    for (char16_t unit : text) {
        if (unit == u'"') {
            out += "\"\"";
        } else if (unit == u'\\') {
            out += "\\\\";
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            append_hex_unit(out, "\\x%04x", unit);
        }
    }
    out += '"';
    return out;
}

} // namespace

Toolchain find_toolchain() {
    Toolchain tools;
    struct Need {
        std::string *slot;
        const char *name;
        const char *what;
        const char *package;
    } needs[] = {
        {&tools.windres, "x86_64-w64-mingw32-windres", "the mingw-w64 resource compiler",
         "binutils-mingw-w64-x86-64"},
        {&tools.gxx, "x86_64-w64-mingw32-g++-posix",
         "the mingw-w64 C++ compiler's start files and libraries", "g++-mingw-w64-x86-64-posix"},
        {&tools.lld, "ld.lld", "LLVM's linker", "lld"},
    };
    for (const Need &need : needs) {
        *need.slot = search_path(need.name);
        if (need.slot->empty()) {
            throw Error(std::string(need.name) + " not found in PATH: packing needs " + need.what +
                        "; install it with: apt-get install " + need.package);
        }
    }
    return tools;
}

LauncherLibrary find_launcher_library(const std::string &override_path) {
    LauncherLibrary library;
    library.path = override_path.empty()
                       ? self_directory() + "/../lib/onefile/libonefile_launcher.a"
                       : override_path;
    struct stat st;
    if (stat(library.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error(printable_bytes(library.path) +
                    ": launcher library not found (it is built with onefile-pack and "
                    "installed beside it in ../lib/onefile/)");
    }
    library.directory = parent_of(library.path);
    std::string file = library.path.substr(library.path.rfind('/') + 1);
    if (file.size() < 7 || file.compare(0, 3, "lib") != 0 ||
        file.compare(file.size() - 2, 2, ".a") != 0) {
        throw Error(printable_bytes(library.path) + ": a launcher library must be named lib*.a");
    }
    library.name = file.substr(3, file.size() - 5);
    return library;
}

std::array<unsigned, 4> parse_version(const std::string &text) {
    std::array<unsigned, 4> numbers{};
    auto bad = [&]() -> UsageError {
        return UsageError("--app-version '" + printable_bytes(text) +
                          "': a version is four decimal numbers from 0 to 65535 separated by "
                          "dots, such as 1.0.0.0");
    };
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t start = pos;
        unsigned long value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 65535 ||
            (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) {
            throw bad();
        }
        numbers[part] = static_cast<unsigned>(value);
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.') {
                throw bad();
            }
            ++pos;
        }
    }
    if (pos != text.size()) {
        throw bad();
    }
    // The text goes into the executable as written, the numbers as numbers:
    // with a leading zero the two would disagree.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] != '.') {
            throw UsageError("--app-version '" + printable_bytes(text) +
                             "': a number with a leading zero is refused (the version text "
                             "would keep it, the version numbers drop it); write " +
                             std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                             std::to_string(numbers[2]) + "." + std::to_string(numbers[3]));
        }
    }
    return numbers;
}

std::string resource_script(const ExecutableTexts &texts, bool with_icon) {
    const auto &v = texts.version_numbers;
    std::string numbers = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                          std::to_string(v[2]) + "," + std::to_string(v[3]);
    std::ostringstream rc;
    rc << "/* Generated by onefile-pack. */\n"
          "LANGUAGE 9, 1\n"
          "1 24 \"app.manifest\"\n";
    if (with_icon) {
        rc << "1 ICON \"app.ico\"\n";
    }
    rc << "1 VERSIONINFO\n"
          "FILEVERSION "
       << numbers
       << "\n"
          "PRODUCTVERSION "
       << numbers
       << "\n"
          "FILEFLAGSMASK 0x3f\n"
          "FILEFLAGS 0x0\n"
          "FILEOS 0x40004\n"
          "FILETYPE 0x1\n"
          "FILESUBTYPE 0x0\n"
          "BEGIN\n"
          "  BLOCK \"StringFileInfo\"\n"
          "  BEGIN\n"
          "    BLOCK \"040904B0\"\n"
          "    BEGIN\n"
          "      VALUE \"CompanyName\", "
       << rc_wide_literal(texts.company)
       << "\n"
          "      VALUE \"FileDescription\", "
       << rc_wide_literal(texts.product)
       << "\n"
          "      VALUE \"FileVersion\", "
       << rc_wide_literal(texts.version)
       << "\n"
          "      VALUE \"ProductName\", "
       << rc_wide_literal(texts.product)
       << "\n"
          "      VALUE \"ProductVersion\", "
       << rc_wide_literal(texts.version)
       << "\n"
          "    END\n"
          "  END\n"
          "  BLOCK \"VarFileInfo\"\n"
          "  BEGIN\n"
          "    VALUE \"Translation\", 0x409, 1200\n"
          "  END\n"
          "END\n";
    return rc.str();
}

std::string application_manifest() {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <!-- Windows Vista -->
      <supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>
      <!-- Windows 7 -->
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <!-- Windows 8 -->
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
      <!-- Windows 8.1 -->
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
      <!-- Windows 10 and 11 -->
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
</assembly>
)";
}

void check_icon(const std::string &path, const std::string &data) {
    auto bad = [&](const char *why) {
        return Error(printable_bytes(path) + ": not a usable Windows icon (.ico) file: " + why);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    if (data.size() < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0) {
        throw bad("no icon header");
    }
    unsigned count = load_le<uint16_t>(p + 4);
    if (count == 0) {
        throw bad("it holds no images");
    }
    if (data.size() < 6 + 16ull * count) {
        throw bad("its image directory is cut off");
    }
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char *e = p + 6 + 16 * i;
        uint64_t size = load_le<uint32_t>(e + 8);
        uint64_t offset = load_le<uint32_t>(e + 12);
        if (size == 0 || offset + size > data.size()) {
            throw bad("an image lies outside the file");
        }
    }
}

WorkFolder::WorkFolder(Cleanup &cleanup) : cleanup_(cleanup) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string parent = tmp && *tmp ? tmp : "/tmp";
    remove_stale(parent, "onefile-pack-", "");
    path_ = create_owned_folder(cleanup_, parent, "onefile-pack-",
                                printable_bytes(parent) + ": cannot create a temporary folder");
}

std::string WorkFolder::file(const std::string &name) {
    std::string path = path_ + "/" + name;
    cleanup_.add(path, false);
    return path;
}

namespace {

// Where the mingw-w64 driver finds one of its own files.
std::string driver_file(const Toolchain &tools, const char *name, const std::string &log) {
    ToolRun({tools.gxx, std::string("-print-file-name=") + name}, ".", log).wait();
    std::string path = read_small_file(log);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    if (path.empty() || path[0] != '/') {
        throw Error(tools.gxx + " does not know where its " + name +
                    " lies; reinstall g++-mingw-w64-x86-64-posix");
    }
    return path;
}

} // namespace

LinkedImage link_launcher(const Toolchain &tools, const LauncherLibrary &library,
                          const ExecutableTexts &texts, const std::string &icon,
                          ExecutableKind kind, WorkFolder &work) {
    write_file(work.file("app.manifest"), application_manifest());
    if (!icon.empty()) {
        write_file(work.file("app.ico"), icon);
    }
    write_file(work.file("resources.rc"), resource_script(texts, !icon.empty()));
    std::string resources = work.file("resources.o");
    ToolRun resource_compiler({tools.windres, "-O", "coff", "resources.rc", "-o", resources},
                              work.path(), work.file("windres.log"));
    std::string values = work.file("values.o");
    write_file(values, launcher_object(texts));

    std::string driver_log = work.file("driver.log");
    std::string start = driver_file(tools, start_file, driver_log);
    std::string begin = driver_file(tools, begin_file, driver_log);
    std::string end = driver_file(tools, end_file, driver_log);
    resource_compiler.wait();

    std::string image = work.file("launcher.exe");
    std::vector<std::string> args = {tools.lld,
                                     "-m",
                                     "i386pep",
                                     "--subsystem",
                                     linker_subsystem(kind),
                                     "--stack",
                                     stack_sizes,
                                     "--file-alignment",
                                     file_alignment,
                                     "--no-insert-timestamp",
                                     "-s",
                                     "-Bstatic",
                                     "-o",
                                     image,
                                     start,
                                     begin,
                                     "-L" + library.directory,
                                     "-L" + parent_of(begin),
                                     "-L" + parent_of(start),
                                     values,
                                     resources,
                                     "-l" + library.name,
                                     "-lshell32",
                                     "-luser32"};
    args.insert(args.end(), std::begin(runtime_libraries), std::end(runtime_libraries));
    args.push_back(end);
    ToolRun(args, work.path(), work.file("link.log")).wait();
    return LinkedImage(read_small_file(image));
}

ToolRun::ToolRun(const std::vector<std::string> &argv, const std::string &cwd,
                 const std::string &log_path)
    : name_(argv.at(0).substr(argv.at(0).rfind('/') + 1)), log_path_(log_path) {
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string &log = log_path_;
    pid_t pid = fork();
    if (pid < 0) {
        throw Error("cannot start " + name_ + ": " + errno_text(errno));
    }
    if (pid == 0) {
        // The child: default signals, output to the log, the work folder as cwd.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
}

ToolRun::~ToolRun() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void ToolRun::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            throw Error("cannot wait for " + name_ + ": " + errno_text(errno));
        }
    }
    pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    std::string output;
    {
        std::ifstream in(log_path_);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                output += output.empty() ? "" : " | ";
                output += line;
            }
        }
    }
    if (output.size() > 600) {
        output = output.substr(0, 600) + "...";
    }
    std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    throw Error(name_ + " failed (" + how + ")" + (output.empty() ? "" : ": " + output));
}

} // namespace onefile

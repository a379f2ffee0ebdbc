#include "pack.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build.hpp"
#include "error.hpp"
#include "progress.hpp"
#include "scan.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// Paths to remove when the process is interrupted: the temporary output and
// the work folder's files. Written only with the signals blocked; read by the
// signal handler, which may only use async-signal-safe calls.
constexpr int max_cleanup = 24;
char cleanup_paths[max_cleanup][4096];
bool cleanup_is_dir[max_cleanup];
volatile sig_atomic_t cleanup_count = 0;

void remove_registered() {
    for (int i = cleanup_count - 1; i >= 0; --i) {
        if (cleanup_is_dir[i]) {
            rmdir(cleanup_paths[i]);
        } else {
            unlink(cleanup_paths[i]);
        }
    }
}

extern "C" void on_fatal_signal(int signal_number) {
    remove_registered();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&set, s);
        }
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() {
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t old_;
};

// Everything the pack command creates, removed again unless committed.
class Cleanup {
  public:
    Cleanup() {
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction action {};
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, &saved_[s]);
        }
    }
    ~Cleanup() {
        SignalBlock block;
        remove_registered();
        cleanup_count = 0;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaction(s, &saved_[s], nullptr);
        }
    }
    void add(const std::string &path, bool is_dir) {
        SignalBlock block;
        if (cleanup_count >= max_cleanup || path.size() >= sizeof cleanup_paths[0]) {
            throw Error("internal error: too many temporary files");
        }
        std::strcpy(cleanup_paths[cleanup_count], path.c_str());
        cleanup_is_dir[cleanup_count] = is_dir;
        cleanup_count = cleanup_count + 1;
    }
    // The finished output was renamed into place: the temporary output name is
    // gone, the rest is still removed.
    void forget(const std::string &path) {
        SignalBlock block;
        for (int i = 0; i < cleanup_count; ++i) {
            if (path == cleanup_paths[i]) {
                cleanup_paths[i][0] = '\0';
            }
        }
    }

  private:
    struct sigaction saved_[NSIG];
};

std::u16string text_option(const char *option, const std::string &value) {
    std::optional<std::u16string> wide = utf8_to_utf16(value);
    if (!wide) {
        throw UsageError(std::string(option) + ": the text is not valid UTF-8");
    }
    if (wide->empty()) {
        throw UsageError(std::string(option) + ": the text is empty");
    }
    if (wide->size() > 1023) {
        throw UsageError(std::string(option) + ": the text is longer than 1023 UTF-16 units");
    }
    for (char16_t c : *wide) {
        if (c < 0x20 || c == 0x7F) {
            throw UsageError(std::string(option) + ": the text holds a control character");
        }
    }
    return *wide;
}

void write_file(const std::string &path, const std::string &content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error(path + ": cannot create: " + errno_text(errno));
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            throw Error(path + ": cannot write: " + errno_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        throw Error(path + ": cannot write: " + errno_text(errno));
    }
}

std::string read_small_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(printable_bytes(path) + ": cannot open: " + errno_text(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw Error(printable_bytes(path) + ": cannot read");
    }
    return content.str();
}

// Copies the linked executable into the temporary output file.
void copy_into(const std::string &from, int to_fd, const std::string &shown_to) {
    int from_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (from_fd < 0) {
        throw Error("cannot open the linked executable: " + errno_text(errno));
    }
    struct stat st;
    fstat(from_fd, &st);
    off_t remaining = st.st_size;
    while (remaining > 0) {
        ssize_t n =
            copy_file_range(from_fd, nullptr, to_fd, nullptr, static_cast<size_t>(remaining), 0);
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            n = sendfile(to_fd, from_fd, nullptr, static_cast<size_t>(remaining));
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int e = errno;
            ::close(from_fd);
            throw Error(shown_to + ": cannot write: " + (n < 0 ? errno_text(e) : "short copy"));
        }
        remaining -= n;
    }
    ::close(from_fd);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void pack_command(const PackOptions &options) {
    // 1. The command line's values.
    ExecutableTexts texts;
    texts.version_numbers = parse_version(options.version);
    texts.company = text_option("--company", options.company);
    texts.product = text_option("--product", options.product);
    texts.version = *utf8_to_utf16(options.version);
    if (options.output.empty()) {
        throw UsageError("--output: the file name is empty");
    }
    std::string icon_data;
    if (!options.icon.empty()) {
        icon_data = read_small_file(options.icon);
        check_icon(options.icon, icon_data);
    }

    // 2. What packing needs, before any work.
    Toolchain tools = find_toolchain();
    std::string library = find_launcher_library(options.launcher_library);
    std::string library_dir = parent_of(library);
    std::string library_file = library.substr(library.rfind('/') + 1);
    if (library_file.size() < 7 || library_file.compare(0, 3, "lib") != 0 ||
        library_file.compare(library_file.size() - 2, 2, ".a") != 0) {
        throw Error(printable_bytes(library) + ": a launcher library must be named lib*.a");
    }
    std::string library_name = library_file.substr(3, library_file.size() - 5);

    // 3. The application folder.
    Application app = scan_application(options.app_dir, options.main_library);

    // 4. The output: a temporary name next to it, renamed at the end.
    const std::string &output = options.output;
    std::string shown_output = printable_bytes(output);
    struct stat st;
    if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Error(shown_output + ": the output is a folder");
    }
    std::string output_dir = parent_of(output);
    std::string base = output.substr(output.rfind('/') + 1);
    if (base.empty()) {
        throw Error(shown_output + ": the output names a folder, not a file");
    }
    Cleanup cleanup;
    std::string temp_output = output_dir + "/." + base + ".onefile-XXXXXX";
    int out_fd;
    {
        SignalBlock block;
        std::vector<char> name(temp_output.begin(), temp_output.end());
        name.push_back('\0');
        out_fd = mkostemp(name.data(), O_CLOEXEC);
        if (out_fd < 0) {
            throw Error(shown_output + ": cannot write the output: " + errno_text(errno));
        }
        temp_output = name.data();
        cleanup.add(temp_output, false);
    }
    struct FdCloser {
        int &fd;
        ~FdCloser() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } out_closer{out_fd};

    // 5. The work folder.
    const char *tmp_env = std::getenv("TMPDIR");
    std::string work = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/onefile-pack.XXXXXX";
    {
        SignalBlock block;
        std::vector<char> name(work.begin(), work.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            throw Error(printable_bytes(work) +
                        ": cannot create a temporary folder: " + errno_text(errno));
        }
        work = name.data();
        cleanup.add(work, true);
    }
    for (const char *file :
         {"payload.bin", "payload.S", "payload.o", "resources.rc", "resources.o", "app.manifest",
          "app.ico", "app.exe", "as.log", "windres.log", "link.log"}) {
        cleanup.add(work + "/" + file, false);
    }

    // 6. Resources first: the resource compiler runs while the payload is packed.
    write_file(work + "/app.manifest", application_manifest());
    if (!icon_data.empty()) {
        write_file(work + "/app.ico", icon_data);
    }
    write_file(work + "/resources.rc", resource_script(texts, !icon_data.empty()));
    ToolRun windres({tools.windres, "-O", "coff", "resources.rc", "-o", "resources.o"}, work,
                    "windres.log");

    // 7. The payload blob.
    Progress progress(Progress::mode_for_stderr(options.quiet), app.entries.size(),
                      app.stream_bytes);
    BlobInfo blob;
    try {
        int blob_fd =
            ::open((work + "/payload.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (blob_fd < 0) {
            throw Error(work + "/payload.bin: cannot create: " + errno_text(errno));
        }
        try {
            blob = write_blob(app, options.compression, blob_fd, &progress);
        } catch (...) {
            ::close(blob_fd);
            throw;
        }
        if (::close(blob_fd) != 0) {
            throw Error(work + "/payload.bin: cannot write: " + errno_text(errno));
        }

        // 8. Assemble, link, move into place.
        progress.note("packing: " + std::to_string(app.entries.size()) +
                      " files compressed; linking the executable");
        write_file(work + "/payload.S", payload_assembly(blob.blob_bytes, texts));
        ToolRun({tools.as, "payload.S", "-o", "payload.o"}, work, "as.log").wait();
        windres.wait();
        // --undefined=wWinMain: only libmingw32 (scanned after the launcher
        // library) refers to the entry, so without it ld would not take the
        // entry's member out of the archive.
        ToolRun({tools.gxx, "-o", "app.exe", "payload.o", "resources.o", "-Wl,--undefined=wWinMain",
                 "-L" + library_dir, "-l" + library_name, "-lshell32", "-municode", "-mwindows",
                 "-static", "-s",
                 // Through -Xlinker: -Wl, would split "reserve,commit" at the comma.
                 "-Xlinker", "--stack", "-Xlinker", "9863168,4096", "-Wl,--no-insert-timestamp",
                 // Sections that start on page boundaries in the file let the loader
                 // map the payload from the file; Wine copies every section of an
                 // image laid out otherwise into private memory at each start.
                 "-Wl,--file-alignment,4096"},
                work, "link.log")
            .wait();
        if (std::rename((work + "/app.exe").c_str(), temp_output.c_str()) != 0) {
            copy_into(work + "/app.exe", out_fd, shown_output);
        }
        mode_t mask = umask(0);
        umask(mask);
        if (::close(out_fd) != 0) {
            out_fd = -1;
            throw Error(shown_output + ": cannot write: " + errno_text(errno));
        }
        out_fd = -1;
        chmod(temp_output.c_str(), 0777 & ~mask);
        {
            SignalBlock block;
            if (std::rename(temp_output.c_str(), output.c_str()) != 0) {
                throw Error(shown_output + ": cannot write the output: " + errno_text(errno));
            }
            cleanup.forget(temp_output);
        }
    } catch (...) {
        progress.abandon();
        throw;
    }
    if (stat(output.c_str(), &st) != 0) {
        st.st_size = 0;
    }
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "onefile-pack: wrote %s: %zu files, %s, payload compressed to %s (%.1f %%), "
                  "executable %s, in %s",
                  shown_output.c_str(), app.entries.size(), format_bytes(app.content_bytes).c_str(),
                  format_bytes(blob.frame_bytes).c_str(),
                  app.stream_bytes ? 100.0 * blob.frame_bytes / app.stream_bytes : 0.0,
                  format_bytes(static_cast<uint64_t>(st.st_size)).c_str(),
                  format_duration(progress.seconds()).c_str());
    progress.finish(summary);
}

} // namespace onefile

#include "pack.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "build.hpp"
#include "cache.hpp"
#include "cleanup.hpp"
#include "error.hpp"
#include "files.hpp"
#include "image.hpp"
#include "library.hpp"
#include "resources.hpp"
#include "names.hpp"
#include "program_resources.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "scan.hpp"
#include "startup_image.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// Whether `path` (a folder) is `folder` or lies below it, links resolved;
// false when either cannot be resolved.
bool inside(const std::string &path, const std::string &folder) {
    std::string p, f;
    if (!real_path(path, p) || !real_path(folder, f)) {
        return false;
    }
    if (f.back() != '/') {
        f += '/';
    }
    return (p + "/").compare(0, f.size(), f) == 0;
}

// The checks of a build text, given or taken from the program main; a refused one's message
// ends with `source`.
std::u16string checked_text(const char *option, const std::u16string &text,
                            const std::string &source) {
    auto refused = [&](const std::string &why) {
        return UsageError(std::string(option) + ": " + why + source);
    };
    if (text.empty()) {
        throw refused("the text is empty");
    }
    if (text.size() > 1023) {
        throw refused("the text is longer than 1023 UTF-16 units");
    }
    if (!utf16_to_utf8(text)) {
        throw refused("the text is not valid UTF-16");
    }
    for (char16_t c : text) {
        if (is_control_character(c)) {
            throw refused("the text holds a control character");
        }
    }
    return text;
}

std::u16string text_option(const char *option, const std::string &value) {
    std::optional<std::u16string> wide = utf8_to_utf16(value);
    if (!wide) {
        throw UsageError(std::string(option) + ": the text is not valid UTF-8");
    }
    return checked_text(option, *wide, "");
}

// The build-time values: from the command line, and what it leaves out from a program main's
// resources, all checked alike.
struct BuildValues {
    ExecutableTexts texts;
    TextSources sources;
    std::string icon;               // the .ico file's content, or empty
    std::string startup_image;      // the BMP or PNG file's content, or empty
    std::u16string cache_template;  // with --cache only
    std::vector<std::string> taken; // what the program main gave, for the note that says so
};

// The values the command line gives, checked before any file of the application is read.
BuildValues given_values(const PackOptions &options) {
    BuildValues values;
    if (options.version) {
        values.texts.version_numbers = parse_version(*options.version);
        values.texts.version = *utf8_to_utf16(*options.version);
    }
    if (options.company) {
        values.texts.company = text_option("--company", *options.company);
    }
    if (options.product) {
        values.texts.product = text_option("--product", *options.product);
    }
    if (options.output.empty()) {
        throw UsageError("--output: the file name is empty");
    }
    if (!options.icon.empty()) {
        FileStatus icon, output;
        if (status_of(options.icon, true, icon) && status_of(options.output, true, output) &&
            icon.volume == output.volume && icon.id == output.id) {
            throw Error("--icon " + printable_bytes(options.icon) +
                        ": the icon is the output file, which packing replaces");
        }
        values.icon = read_small_file(options.icon);
        check_icon(options.icon, values.icon);
    }
    if (!options.startup_image.empty()) {
        values.startup_image = read_small_file(options.startup_image);
        check_startup_image(options.startup_image, values.startup_image);
    }
    return values;
}

// The texts and the icon the command line leaves out, from a program main's resources (a
// library main gives none), then where a cache goes, which takes all three texts.
void complete_values(BuildValues &values, const PackOptions &options, const std::string &main_path,
                     const MainInfo &main) {
    const bool program = main.main_kind == main_kind_program;
    const std::string shown = printable_bytes(main_path);
    ProgramVersion resource;
    if (program && !(options.company && options.product && options.version)) {
        resource = program_version(main_path);
    }
    const std::string source = " (from the version resource of " + shown + ")";
    // A text neither given nor in the program is refused, as the option is required then.
    auto missing = [&](const char *option, const char *field) {
        std::string why;
        if (program) {
            why = resource.found ? ": the version resource of " + shown + " has no " + field
                                 : ": " + shown + " has no version resource";
        }
        return UsageError(std::string(option) + " is required" + why);
    };
    auto take = [&](const char *option, const char *field,
                    const std::optional<std::u16string> &found, std::u16string &text,
                    std::string &from) {
        if (!found) {
            throw missing(option, field);
        }
        text = checked_text(option, *found, source);
        from = source;
        values.taken.push_back(std::string(option) + " '" + printable(text) + "'");
    };
    if (!options.company) {
        take("--company", "CompanyName", resource.company, values.texts.company,
             values.sources.company);
    }
    if (!options.product) {
        take("--product", "ProductName", resource.product, values.texts.product,
             values.sources.product);
    }
    if (!options.version) {
        if (!resource.file_version) {
            throw missing("--app-version", "fixed file version");
        }
        // Four numbers 0..65535 written without leading zeros: what parse_version accepts.
        const std::array<unsigned, 4> &v = *resource.file_version;
        const std::string version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                                    std::to_string(v[2]) + "." + std::to_string(v[3]);
        values.texts.version_numbers = v;
        values.texts.version = *utf8_to_utf16(version);
        values.sources.version = source;
        values.taken.push_back("--app-version " + version);
    }
    if (options.cache.enabled) {
        values.cache_template = check_cache_location(options.cache, values.texts, values.sources);
    }
    if (options.icon.empty() && program) {
        values.icon = program_icon(main_path);
        if (!values.icon.empty()) {
            values.taken.push_back("its icon");
        }
    }
}

// The output executable: written under a temporary name next to it, renamed
// into place by `commit`, removed by the cleanup otherwise.
class OutputFile {
  public:
    // Refuses an output that replacing would harm (a file of the application
    // folder, a device, a link) or that Windows could not start.
    OutputFile(const std::string &path, const std::string &app_dir, Cleanup &cleanup)
        : path_(path), shown_(printable_bytes(path)), cleanup_(cleanup) {
        FileStatus st;
        if (status_of(path, true, st) && st.type == FileType::folder) {
            throw Error(shown_ + ": the output is a folder");
        }
        std::string base = last_level_of(path);
        if (base.empty()) {
            throw Error(shown_ + ": the output names a folder, not a file");
        }
        if (status_of(path, false, st)) {
            if (st.type == FileType::link) {
                throw Error(shown_ + ": the output is a symbolic link; onefile-pack writes only "
                                     "to a regular file or a new name");
            }
            if (st.type != FileType::regular) {
                throw Error(shown_ + ": the output is not a regular file (a device, pipe or "
                                     "socket); onefile-pack writes only to a regular file or a "
                                     "new name");
            }
        }
        std::optional<std::u16string> wide = utf8_to_utf16(base);
        if (wide) {
            if (std::optional<std::string> problem = component_problem(*wide)) {
                throw Error(shown_ + ": Windows cannot start a program of this name: " + *problem);
            }
        }
        if (inside(parent_of(path), app_dir)) {
            throw Error(shown_ + ": the output lies inside the application folder; it would "
                                 "replace the application's files or be packed the next time");
        }
        // A long name is cut in its temporary form, which must stay one file name.
        const std::string prefix = "." + base.substr(0, 128) + ".onefile-";
        remove_stale(parent_of(path), ".", ".onefile-");
        OwnedFile temp = create_owned_file(cleanup_, parent_of(path), prefix,
                                           shown_ + ": cannot write the output");
        file_ = std::move(temp.file);
        temp_ = temp.path;
        temp_item_ = temp.item;
    }
    const File &file() const {
        return file_;
    }
    void write(const std::string &bytes, uint64_t offset) {
        if (!write_whole_at(file_, bytes.data(), bytes.size(), offset)) {
            throw Error(shown_ + ": cannot write: " + errno_text(errno));
        }
    }
    // Closes the file, gives it the mode a new file gets, and moves it into place.
    void commit() {
        if (!file_.close()) {
            throw Error(shown_ + ": cannot write: " + errno_text(errno));
        }
        SignalBlock block;
        if (!replace_with(temp_, path_)) {
            throw Error(shown_ + ": cannot write the output: " + errno_text(errno));
        }
        cleanup_.keep(temp_item_);
    }
    const std::string &shown() const {
        return shown_;
    }

  private:
    std::string path_;
    std::string shown_;
    std::string temp_;
    Cleanup &cleanup_;
    Cleanup::Item *temp_item_;
    File file_;
};

// The launcher image around the blob: headers and sections before it, the
// sections it pushed behind it. With --cache, the completion record follows
// the blob in the payload section.
void write_image(OutputFile &output, const LauncherImage &image, const BlobInfo &blob,
                 const std::string &identity_hex, const std::string &record,
                 const StartValues &start) {
    output.write(record, image.blob_offset() + blob.blob_bytes);
    output.write(image.head(blob.blob_bytes, record.size(), identity_hex, start), 0);
    output.write(image.tail(blob.blob_bytes, record.size()),
                 image.blob_offset() + blob.blob_bytes + record.size());
}

std::string summary(const OutputFile &output, const std::string &path, const Application &app,
                    const BlobInfo &blob, const Progress &progress, ExecutableKind kind,
                    uint64_t main_kind) {
    FileStatus st;
    if (!status_of(path, true, st)) {
        st.size = 0;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "onefile-pack: wrote %s: %zu files, %s, payload compressed to %s (%.1f %%), "
                  "%s executable %s (main: %s), in %s",
                  output.shown().c_str(), app.entries.size(),
                  format_bytes(app.content_bytes).c_str(), format_bytes(blob.frame_bytes).c_str(),
                  app.stream_bytes ? 100.0 * blob.frame_bytes / app.stream_bytes : 0.0,
                  kind_name(kind), format_bytes(st.size).c_str(), main_kind_name(main_kind),
                  format_duration(progress.seconds()).c_str());
    return line;
}

enum class MainLibrary { checked, unchecked };

void pack(const PackOptions &options, MainLibrary main_library) {
    BuildValues values = given_values(options);
    Application app = scan_application(options.app_dir, options.main_library);
    const std::string &main_path = app.entries.front().path;
    MainInfo main{main_kind_library, std::nullopt};
    if (main_library == MainLibrary::checked) {
        main = check_main(main_path);
    }
    complete_values(values, options, main_path, main);
    const ExecutableKind kind =
        options.kind.value_or(main.program_kind.value_or(ExecutableKind::windowed));
    const std::string image_path = find_launcher_image(kind, options.launcher_image);
    if (!options.quiet) {
        if (!values.taken.empty()) {
            std::string taken;
            for (const std::string &item : values.taken) {
                taken += (taken.empty() ? "" : ", ") + item;
            }
            std::fprintf(stderr, "onefile-pack: note: from %s: %s\n",
                         printable_bytes(main_path).c_str(), taken.c_str());
        }
        for (const std::string &folder : app.empty_folders) {
            std::fprintf(stderr,
                         "onefile-pack: note: %s: an empty folder is not carried (the "
                         "payload holds files only)\n",
                         printable_bytes(folder).c_str());
        }
    }
    if (options.cache.enabled) {
        check_record_name_is_free(app);
    }

    const LauncherImage image(read_small_file(image_path), values.texts, values.icon,
                              values.startup_image);
    Cleanup cleanup;
    OutputFile output(options.output, options.app_dir, cleanup);
    Progress progress(Progress::mode_for_stderr(options.quiet), app.entries.size(),
                      app.stream_bytes);
    std::string done;
    try {
        // The blob goes straight into the output at the place the image leaves for it.
        BlobInfo blob =
            write_blob(app, options.compression, output.file(), output.shown(),
                       BlobPlace{image.blob_offset(), image.max_blob_bytes()}, &progress);
        // Every executable carries its build's identity; a cache record, too.
        const std::u16string &company = values.texts.company;
        const std::u16string &product = values.texts.product;
        const std::string identity = build_identity(blob, company, product);
        std::string record;
        if (options.cache.enabled) {
            record = completion_record(app, identity, company, product, values.cache_template);
        }
        const uint64_t startup_window = !options.startup_window        ? startup_window_off
                                        : values.startup_image.empty() ? startup_window_text
                                                                       : startup_window_image;
        write_image(
            output, image, blob, identity, record,
            StartValues{main.main_kind, startup_window, app.content_bytes, app.entries.size()});
        output.commit();
        done = summary(output, options.output, app, blob, progress, kind, main.main_kind);
    } catch (...) {
        progress.abandon();
        throw;
    }
    progress.finish(done);
}

} // namespace

void pack_command(const PackOptions &options) {
    pack(options, MainLibrary::checked);
}

void pack_with_any_main_library(const PackOptions &options) {
    pack(options, MainLibrary::unchecked);
}

} // namespace onefile

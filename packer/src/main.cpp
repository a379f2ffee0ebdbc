// onefile-pack: builds one-file Windows executables and looks inside them.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <zstd.h>

#include <onefile/cache_format.h>
#include <onefile/run_names.h>
#include "error.hpp"
#include "inspect.hpp"
#include "pack.hpp"
#include "platform.hpp"
#include "startup_image.hpp"

namespace {

// Shown below the help of the top level and of each subcommand, so it has to agree with the codes
// main returns.
const char *exit_codes_text =
    "Exit codes:\n"
    "  0  success\n"
    "  1  failure: bad input files, a missing launcher image, a damaged\n"
    "     executable, I/O errors (one line on standard error names the problem)\n"
    "  2  usage: unknown options, missing or malformed values\n";

// The standard lets hardware_concurrency return 0 when the count is unknown; one thread is used
// then, so the compression settings never receive 0 from here.
unsigned every_core() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The one line that says why a command failed.
void report(const char *problem) {
    // Standard output is flushed first so that lines already printed, for example by `list`, come
    // before the error when both streams go to the same place.
    std::fflush(stdout);
    onefile::write_text(stderr, std::string("onefile-pack: error: ") + problem + "\n");
}

} // namespace

// Runs in three steps: bind options to local variables, parse the words into them, then run the
// one subcommand chosen. Mistakes found while parsing end in the first catch block with the usage
// code; failures of the command itself end in the later ones.
int main(int argc, char **argv) {
    const std::vector<std::string> words = onefile::command_line(argc, argv);
    std::vector<const char *> word_pointers;
    for (const std::string &word : words) {
        // These pointers refer to the characters inside `words`, which therefore has to stay
        // unchanged and alive until parsing is done.
        word_pointers.push_back(word.c_str());
    }
    CLI::App app{"onefile-pack: build a one-file Windows executable from an application "
                 "folder, and list or extract the files inside one.",
                 "onefile-pack"};
    // At most one; none is reported below, naming the word given in its place.
    app.require_subcommand(0, 1);
    app.footer(exit_codes_text);
    // ZSTD_versionString reports the zstd library actually linked, not the header compiled
    // against.
    app.set_version_flag("--version", std::string("onefile-pack ") + ONEFILE_VERSION + " (zstd " +
                                          ZSTD_versionString() + ")");
    app.get_formatter()->column_width(34);

    // Options are bound by reference: parsing writes straight into these fields, and one that is
    // not given keeps its default.
    onefile::PackOptions pack;
    // Kept apart from pack.compression.threads because 0 means every core on the command line and
    // is turned into a real count only after parsing.
    unsigned threads = onefile::default_threads;
    CLI::App *pack_cmd = app.add_subcommand(
        "pack", "Pack APP_DIR into a one-file executable: the main library first, then every "
                "other file in ordinal order of its UTF-16 name.");
    pack_cmd->add_option("APP_DIR", pack.app_dir, "The application folder")->required();
    pack_cmd
        ->add_option("--main", pack.main_library,
                     "The main: a library that exports run_code, or a program, relative "
                     "to APP_DIR")
        ->required();
    // Not required: a program main's version resource gives what is not given (pack.cpp).
    pack_cmd->add_option("--company", pack.company,
                         "Company name (version resource, {" ONEFILE_FIELD_COMPANY
                         "}; default: a program main's CompanyName)");
    pack_cmd->add_option("--product", pack.product,
                         "Product name (version resource, {" ONEFILE_FIELD_PRODUCT
                         "}; default: a program main's ProductName)");
    // Taken as plain text with no check here; parse_version judges it when packing starts, before
    // the application folder is scanned.
    pack_cmd->add_option("--app-version", pack.version,
                         "Version a.b.c.d, four numbers 0..65535 (version resource, "
                         "{" ONEFILE_FIELD_VERSION "}; default: a program main's file version)");
    pack_cmd->add_option("-o,--output", pack.output, "The executable to write")->required();
    // The limits come from the linked zstd, so the help text and the check both follow the
    // library.
    pack_cmd
        ->add_option("--level", pack.compression.level,
                     "zstd compression level, " + std::to_string(ZSTD_minCLevel()) + ".." +
                         std::to_string(ZSTD_maxCLevel()) + " (default " +
                         std::to_string(onefile::default_level) + ")")
        ->check(CLI::Range(ZSTD_minCLevel(), ZSTD_maxCLevel()));
    pack_cmd
        ->add_option("--threads", threads,
                     "Compression threads; 0 = every core (default " +
                         std::to_string(onefile::default_threads) +
                         "); the output is the same for any number")
        ->check(CLI::Range(0u, 256u));
    // The flag can only switch the checksum off, and its negation later overwrites
    // pack.compression.checksum. With a default of false, that assignment would silently turn the
    // checksum on.
    static_assert(onefile::default_checksum, "--no-checksum turns off what is on by default");
    bool no_checksum = false;
    pack_cmd->add_flag("--no-checksum", no_checksum,
                       "Leave the content checksum out of the frame (it is on by default)");
    bool console = false, windowed = false;
    CLI::Option *console_flag =
        pack_cmd->add_flag("--console", console,
                           "A console executable, which a shell waits for and which shares its "
                           "console (default: a program main's own kind, else windowed)");
    // Giving both flags is a parse error, so the order in which they are tested later does not
    // matter. With neither, pack.kind stays unset and the main's own kind decides.
    pack_cmd
        ->add_flag("--windowed", windowed,
                   "A windowed executable, with no console (the default for a library main)")
        ->excludes(console_flag);
    pack_cmd->add_option("--icon", pack.icon,
                         "Add this .ico file as the executable's icon (default: a program "
                         "main's own icon)");
    // The image is optional, so an empty pack.startup_image can mean either no option or an option
    // without an image; the handle is kept to tell these apart by count(). The shift by 20 turns
    // bytes into MiB. A separate word after the option could be taken as its value, hence the form
    // with an equals sign in the help.
    CLI::Option *startup_window =
        pack_cmd
            ->add_option("--startup-window", pack.startup_image,
                         "While a slow first start unpacks, show a window with this BMP or PNG "
                         "image (at most " +
                             std::to_string(onefile::startup_image_max_width) + " x " +
                             std::to_string(onefile::startup_image_max_height) + " pixels, " +
                             std::to_string(onefile::startup_image_max_bytes >> 20) +
                             " MiB), or without one the product name, and a progress bar; a "
                             "console executable shows a progress line on its console instead. "
                             "Give the image as --startup-window=IMAGE")
            ->expected(0, 1);
    pack_cmd->add_option("--launcher-image", pack.launcher_image,
                         "Write into this prebuilt launcher image, of the kind packed, instead "
                         "of <onefile-pack's folder>/../lib/onefile/launcher-windowed.exe "
                         "(launcher-console.exe with --console)");
    CLI::Option *cache_flag = pack_cmd->add_flag(
        "--cache", pack.cache.enabled,
        "Unpack once into a per-user cache and start from there later (default: a fresh "
        "folder below TEMP for every run, deleted afterwards)");
    // A cache folder without --cache is refused while parsing, rather than being ignored.
    pack_cmd
        ->add_option(
            "--cache-dir", pack.cache.dir_template,
            "Where cache entries go, a path template starting with {" ONEFILE_FIELD_CACHE_DIR
            "}, {" ONEFILE_FIELD_HOME "} or {" ONEFILE_FIELD_TEMP
            "} (default " ONEFILE_CACHE_DEFAULT_TEMPLATE ")")
        ->needs(cache_flag);
    pack_cmd->add_flag("-q,--quiet", pack.quiet, "Print nothing but errors");
    pack_cmd->footer(exit_codes_text);

    std::string list_exe;
    CLI::App *list_cmd = app.add_subcommand(
        "list", "List the entries of a one-file executable (size and name, in payload order), "
                "then totals. The whole payload is decoded and checked.");
    list_cmd->add_option("APP_EXE", list_exe, "The one-file executable")->required();
    list_cmd->footer(exit_codes_text);

    std::string extract_exe, extract_dir;
    bool extract_quiet = false;
    CLI::App *extract_cmd = app.add_subcommand(
        "extract", "Write the entries of a one-file executable below DIR as the launcher "
                   "would; the payload is checked whole before anything is written.");
    extract_cmd->add_option("APP_EXE", extract_exe, "The one-file executable")->required();
    extract_cmd->add_option("DIR", extract_dir, "The target folder (created when missing)")
        ->required();
    // False unless asked for, so extracting over existing files has to be an explicit choice.
    bool extract_overwrite = false;
    extract_cmd->add_flag("--overwrite", extract_overwrite,
                          "Replace files that already exist below DIR (else they are refused)");
    extract_cmd->add_flag("-q,--quiet", extract_quiet, "Print nothing but errors");
    extract_cmd->footer(exit_codes_text);

    // Only the top level takes extras, to name them when no subcommand is known.
    app.allow_extras();
    // The checks after parse throw CLI11's own error types, so they are printed and turned into an
    // exit code in the same way as the errors parse finds.
    try {
        app.parse(static_cast<int>(word_pointers.size()), word_pointers.data());
        const std::vector<std::string> extras = app.remaining();
        // Only the first leftover word is named. Searching backwards from position 0 can match
        // only at the start, so this tests for a leading dash: "-x" is called an unknown option,
        // "pak" an unknown subcommand.
        if (!extras.empty()) {
            const std::string &word = extras.front();
            throw CLI::ExtrasError(
                word.rfind('-', 0) == 0
                    ? "Unknown option '" + word +
                          "': before the subcommand (pack, list or extract) only --help and "
                          "--version"
                    : "Unknown subcommand '" + word +
                          "': the subcommands are pack, list and extract",
                CLI::ExitCodes::ExtrasError);
        }
        // Tested after the leftover words, so that a mistyped subcommand is named instead of being
        // reported as missing.
        if (app.get_subcommands().empty()) {
            throw CLI::RequiredError("A subcommand is required: pack, list or extract",
                                     CLI::ExitCodes::RequiredError);
        }
    } catch (const CLI::ParseError &e) {
        // --help and --version also arrive here as exceptions; exit prints their text and returns
        // 0. Every other CLI11 code becomes the single usage code that the help promises.
        int code = app.exit(e);
        return code == 0 ? onefile::exit_success : onefile::exit_usage;
    }

    try {
        // An App converts to true when it was parsed. Exactly one of the three is true here, since
        // parsing allows at most one and none was refused above.
        if (*pack_cmd) {
            pack.compression.threads = threads == 0 ? every_core() : threads;
            pack.compression.checksum = !no_checksum;
            // Set from the option's presence, not its value: without an image the window shows the
            // product name.
            pack.startup_window = startup_window->count() > 0;
            if (console) {
                pack.kind = onefile::ExecutableKind::console;
            } else if (windowed) {
                pack.kind = onefile::ExecutableKind::windowed;
            }
            onefile::pack_command(pack);
        } else if (*list_cmd) {
            onefile::list_command(list_exe);
        } else if (*extract_cmd) {
            onefile::extract_command(extract_exe, extract_dir, extract_quiet, extract_overwrite);
        }
    } catch (const onefile::Error &e) {
        // An Error carries its own exit code, so it is caught ahead of the general handler, which
        // would report plain failure.
        report(e.what());
        return e.exit_code();
    } catch (const std::exception &e) {
        // Catches what the libraries throw, such as std::bad_alloc, so that it too ends in one
        // line and a failure code.
        report(e.what());
        return onefile::exit_failure;
    }
    return onefile::exit_success;
}

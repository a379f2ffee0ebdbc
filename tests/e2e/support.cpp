/*
 * Stages, packs and runs the Windows applications that the end-to-end tests work on. A table of
 * recipes fills each application's source folder and gives its pack options, and pack() turns one
 * recipe into an executable below ONEFILE_E2E_WORK. The shared state is on disk: packed_app() and
 * harness_file() reuse a file that is already there and make it otherwise, so prepare_apps() is
 * what replaces the files of an earlier run. The request functions build command lines for packed
 * applications, and run_harness() runs them and throws where the harness itself fails.
 */
#include "support.h"

#include <onefile/run_names.h>

#include "pack.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

namespace e2e {

namespace {

const fs::path work = ONEFILE_E2E_WORK;
// The blank in the folder's name means that a command line has to quote the path of a packed
// application, as app_request_at() does.
const fs::path packed_dir = work / "packed apps";
const fs::path harness_dir = work / "harness";

void stage_test_files(const fs::path &app) {
    write_file(app / "data" / "a.txt", "alpha\n");
    // The length is given because the content starts with a zero byte: without it the string would
    // end there and the file would be empty.
    write_file(app / "data" / "sub" / "b.bin", std::string("\0\1\2\3", 4));
}

// A tree with the shapes that unpacking must get right: deep directories that do not exist
// yet, empty files, names with blanks and non-ASCII characters, content that straddles the
// decompressor's 128 KiB output window, and many files sharing directories.
void stage_generated_tree(const fs::path &app) {
    write_file(app / "empty.dat", "");
    write_file(app / "level1" / "empty", "");
    write_file(app / "level1" / "level2" / "level3" / "level4" / "deep.txt", "deep\r\n");
    write_file(app / "name with spaces" / "file with spaces.txt", "spaces\n");
    write_file(app / "ünïcødé" / "日本語.txt", "日本語\n");
    write_file(app / "emoji 😀.txt", "😀");
    // Two windows of 131072 bytes hold 262144, so this file ends 37856 bytes into a third one.
    write_file(app / "random.bin", random_bytes(300000, 1));
    // Three bytes more than two full windows, so a short remainder follows the second.
    write_file(app / "zeros.bin", std::string(262147, '\0'));
    for (int i = 0; i < 60; ++i) {
        // Sizes run from 0 bytes for f0 to 2183 for f59 (59 * 37), spread over seven directories;
        // each file has its own seed.
        write_file(app / "many" / ("dir" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                   random_bytes(static_cast<size_t>(i * 37), static_cast<unsigned>(i)));
    }
    fs::copy(ONEFILE_E2E_EXAMPLE_APP, app / "example", fs::copy_options::recursive);
}

// A node_modules-style tree whose unpacked paths pass 260 units, below a temp folder of any
// length.
void stage_long_paths(const fs::path &app) {
    // Each level adds 84 units: a separator and a 70-unit package name, then a separator and
    // "node_modules". After four levels the relative path has 12 + 4 * 84 = 348 units, so index.js
    // is past 260 before the temp folder's own length counts.
    fs::path package = app / "node_modules";
    for (int level = 0; level < 4; ++level) {
        package /= "package-" + std::to_string(level) + "-" + std::string(60, 'n');
        write_file(package / "package.json", "{}\n");
        write_file(package / "node_modules" / ".keep", "");
        package /= "node_modules";
    }
    write_file(package / "index.js", "module.exports = 1;\n");
}

// One row of the table in recipes(). The rows are initialised by position, so a new member belongs
// at the end, and a row that gives options must spell out both flags before them.
struct AppRecipe {
    // Names both the source folder and the executable, so it must be unique: a second row of the
    // same name would overwrite the first one's files.
    const char *name;
    // Relative to the source folder, and may lie below it, as in "bin/needs_dependency.dll".
    const char *main;
    // Called after pack() has removed the source folder, so it has to create the directories it
    // copies into.
    std::function<void(const fs::path &)> stage;
    // onefile-pack refuses this main library; the launcher's answer to it is what is tested.
    bool refused_by_packer = false;
    // Signed after packing with a certificate made for the run (signing_certificate()).
    bool signed_after_packing = false;
    // An option given here takes the place of pack_app()'s default of the same name. For an
    // application the packer refuses, only cache_options has an effect.
    std::vector<std::string> options = {}; // further pack options
};

// Cached test applications keep their entries in the test's own temp folder.
const std::vector<std::string> cache_options = {"--cache", "--cache-dir",
                                                "{TEMP}\\{COMPANY}\\{PRODUCT}\\{VERSION}"};

// The template leaves out {PRODUCT}, so different products get the same folder. Passing --product
// here also keeps pack_app() from adding its default product.
std::vector<std::string> shared_cache_options(const char *product) {
    return {"--cache", "--cache-dir", "{TEMP}\\{COMPANY}", "--product", product};
}

// Enough files that unpacking takes a good part of a second, for events that must come
// while it runs and for first starts that must overlap.
void stage_many_files(const fs::path &app) {
    for (int i = 0; i < 1500; ++i) {
        // Sizes from 1000 to 2499 bytes, about 2.6 MB in 40 directories.
        write_file(app / "many" / ("dir" + std::to_string(i % 40)) / ("f" + std::to_string(i)),
                   random_bytes(static_cast<size_t>(1000 + i), static_cast<unsigned>(i)));
    }
    // 16 MiB of random bytes, which compression cannot shrink.
    write_file(app / "large.bin", random_bytes(16 << 20, 7));
}

// copy_file creates no directories and throws if the target exists, hence the create_directories
// call, and a recipe can copy a file only once into the same folder.
void copy_harness_file(const char *name, const fs::path &app) {
    fs::create_directories(app);
    fs::copy_file(harness_file(name), app / name);
}

// The test application's main library and its few files.
void stage_test_app(const fs::path &app) {
    copy_harness_file("run_code_test.dll", app);
    stage_test_files(app);
}

// Built at the first call and kept until the program ends, so references to its rows, such as
// recipe() returns, stay valid.
const std::vector<AppRecipe> &recipes() {
    static const std::vector<AppRecipe> all = {
        {"test_app", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
         }},
        // Another build of test_app: one file more.
        {"test_app_rebuilt", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
             write_file(app / "rebuilt.txt", "rebuilt\n");
         }},
        {"long_paths", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
             stage_long_paths(app);
         }},
        {"fixture", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_generated_tree(app);
         }},
        {"example", "tarvolinde.dll",
         [](const fs::path &app) {
             fs::copy(ONEFILE_E2E_EXAMPLE_APP, app, fs::copy_options::recursive);
         }},
        {"no_run_code", "no_run_code.dll",
         [](const fs::path &app) {
             copy_harness_file("no_run_code.dll", app);
             stage_test_files(app);
         },
         true},
        {"not_a_library", "broken.dll",
         [](const fs::path &app) { write_file(app / "broken.dll", "this is no library\n"); }, true},
        {"signed", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
         },
         false, true},
        {"dependency_missing", "needs_dependency.dll",
         [](const fs::path &app) { copy_harness_file("needs_dependency.dll", app); }},
        {"dependency_packed", "needs_dependency.dll",
         [](const fs::path &app) {
             copy_harness_file("needs_dependency.dll", app);
             copy_harness_file("dependency.dll", app);
         }},
        {"dependency_in_root", "bin/needs_dependency.dll",
         [](const fs::path &app) {
             copy_harness_file("needs_dependency.dll", app / "bin");
             // The dependency goes one folder above the main library, not beside it as in
             // dependency_packed.
             copy_harness_file("dependency.dll", app);
         }},
        {"many_files", "run_code_test.dll",
         [](const fs::path &app) {
             stage_test_app(app);
             stage_many_files(app);
         }},
        {"cached_app", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
         },
         false, false, cache_options},
        {"cached_app_rebuilt", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
             // Has to follow stage_test_files(), which writes the same file. The file names stay
             // those of cached_app, and only the content tells the two builds apart.
             write_file(app / "data" / "a.txt", "alpha, rebuilt\n");
         },
         false, false, cache_options},
        {"cached_not_a_library", "broken.dll",
         [](const fs::path &app) { write_file(app / "broken.dll", "this is no library\n"); }, true,
         false, cache_options},
        // Products of one company whose entries share the company's folder: Gamma has Alpha's
        // files, Beta files of its own.
        {"cached_alpha", "run_code_test.dll", stage_test_app, false, false,
         shared_cache_options("Alpha")},
        {"cached_beta", "run_code_test.dll",
         [](const fs::path &app) {
             stage_test_app(app);
             write_file(app / "data" / "a.txt", "beta\n");
         },
         false, false, shared_cache_options("Beta")},
        {"cached_gamma", "run_code_test.dll", stage_test_app, false, false,
         shared_cache_options("Gamma")},
        // The test application as an ordinary program with a library and data beside it,
        // packed with no option about its kind.
        {"program", "test_program_console.exe",
         [](const fs::path &app) {
             copy_harness_file("test_program_console.exe", app);
             copy_harness_file("dependency.dll", app);
             stage_test_files(app);
         }},
        {"program_windowed", "test_program_windowed.exe",
         [](const fs::path &app) {
             copy_harness_file("test_program_windowed.exe", app);
             copy_harness_file("dependency.dll", app);
             stage_test_files(app);
         }},
        {"cached_program", "test_program_console.exe",
         [](const fs::path &app) {
             copy_harness_file("test_program_console.exe", app);
             copy_harness_file("dependency.dll", app);
             stage_test_files(app);
         },
         false, false, cache_options},
        {"cached_big", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
             stage_many_files(app);
         },
         false, false, cache_options},
    };
    return all;
}

// Compares the text of the names and throws for an unknown one, so that a misspelt name in a test
// fails with that name in the message.
const AppRecipe &recipe(const std::string &name) {
    for (const auto &candidate : recipes()) {
        if (name == candidate.name) {
            return candidate;
        }
    }
    throw std::runtime_error("no test application " + name);
}

// A self-signed code-signing certificate made for this run, and osslsigncode's signature
// with it, in place of the unsigned file.
void sign(const fs::path &executable) {
    // Key and certificate are made anew at each call under fixed names, so signing_certificate()
    // holds the certificate of the latest signing.
    fs::path key = packed_dir / "signing.key.pem";
    Ran made =
        run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     key.string(), "-out", signing_certificate().string(), "-days", "30", "-subj",
                     "/CN=onefile test signer", "-addext", "extendedKeyUsage=codeSigning"});
    fs::path signed_file = executable.string() + ".signed";
    // If openssl failed, its result is passed on, so the one check below covers both programs and
    // reports the output of the one that failed.
    Ran signed_run =
        made.status != 0
            ? made
            : run_program({"/usr/bin/osslsigncode", "sign", "-certs",
                           signing_certificate().string(), "-key", key.string(), "-n", "Tarvolinde",
                           "-in", executable.string(), "-out", signed_file.string()});
    if (signed_run.status != 0) {
        throw std::runtime_error("signing " + executable.string() + " failed: " + signed_run.out);
    }
    // Reached only after a successful signing; a failure leaves the unsigned file as it was.
    fs::rename(signed_file, executable);
}

// Rebuilds the source folder from the recipe, packs it under a partial name, signs it if asked,
// and renames it as the last step. Any failure throws before the rename, so packed_app() does not
// take a failed result for a finished executable.
void pack(const AppRecipe &app) {
    fs::path source = app_source(app.name);
    // Files left from an earlier run would otherwise be packed too, and would make the copies in
    // copy_harness_file() throw.
    fs::remove_all(source);
    app.stage(source);
    fs::create_directories(packed_dir);
    fs::path output = packed_dir / (std::string(app.name) + ".exe");
    // Packed under a private name and renamed, so that a test never sees half an executable.
    fs::path partial = output;
    // For process 1234 this gives test_app.exe.1234.partial: the process id keeps test processes
    // apart, and staying in the same folder keeps the rename within one file system.
    partial += "." + std::to_string(getpid()) + ".partial";
    if (app.refused_by_packer) {
        onefile::PackOptions options;
        options.app_dir = source.string();
        options.main_library = app.main;
        // These three texts repeat the defaults in pack_app(), which this path does not go
        // through; change them together.
        options.company = "Quarbel";
        options.product = "Tarvolinde";
        options.version = "1.0.0.0";
        options.output = partial.string();
        options.launcher_image = ONEFILE_E2E_LAUNCHER_IMAGE;
        options.quiet = true;
        // The only further options such an application has.
        if (app.options == cache_options) {
            options.cache.enabled = true;
            // Index 2 is the template that follows "--cache" and "--cache-dir", so the order in
            // cache_options matters here.
            options.cache.dir_template = cache_options[2];
        }
        onefile::pack_with_any_main_library(options);
        fs::rename(partial, output);
        // Leaves before the signing step, so signed_after_packing has no effect on such an
        // application.
        return;
    }
    pack_app(source, app.main, partial, app.options);
    if (app.signed_after_packing) {
        // Signed while still under the partial name, so no test finds the unsigned executable
        // under the final one.
        sign(partial);
    }
    fs::rename(partial, output);
}

} // namespace

// The same count and seed give the same bytes in every run, as the standard fixes the output of
// mt19937, so a test can make the expected content again instead of storing it. A count of 0 gives
// an empty string.
std::string random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto &byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Runs the packer as a separate program and throws with its output if it fails. The source folder
// goes last, after the options.
void pack_app(const fs::path &source, const std::string &main, const fs::path &output,
              const std::vector<std::string> &options) {
    std::vector<std::string> command = {ONEFILE_E2E_PACKER, "pack",          "--main", main,
                                        "--output",         output.string(), "--quiet"};
    const std::pair<const char *, const char *> texts[] = {
        {"--company", "Quarbel"}, {"--product", "Tarvolinde"}, {"--app-version", "1.0.0.0"}};
    for (const auto &[option, value] : texts) {
        // Looks for the option as an element of its own: {"--product", "Alpha"} suppresses only
        // the default product, while "--product=Alpha" would not be recognised and the default
        // would be added as well.
        if (std::find(options.begin(), options.end(), option) == options.end()) {
            command.insert(command.end(), {option, value});
        }
    }
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(source.string());
    RunOptions run;
    run.capture_err = true;
    Ran packed = run_program(command, run);
    // A zero status without an output file counts as a failure too.
    if (packed.status != 0 || !fs::exists(output)) {
        throw std::runtime_error("onefile-pack failed for " + source.string() + ": " + packed.out +
                                 packed.err);
    }
}

// Only names the file; it exists once the "signed" application has been packed.
fs::path signing_certificate() {
    return packed_dir / "signing.cert.pem";
}

// Packs every recipe, whether or not its executable exists, so that changed harness files and a
// changed packer take effect.
void prepare_apps() {
    // harness_file() returns a staged copy without comparing it to its source, so old copies have
    // to go first.
    fs::remove_all(harness_dir);
    for (const auto &entry : fs::directory_iterator(ONEFILE_E2E_HARNESS_DIR)) {
        if (entry.path().extension() == ".exe" || entry.path().extension() == ".dll") {
            harness_file(entry.path().filename().string());
        }
    }
    for (const auto &app : recipes()) {
        pack(app);
    }
}

// Packs at first use and afterwards returns the existing file without checking its age.
fs::path packed_app(const std::string &name) {
    fs::path output = packed_dir / (name + ".exe");
    if (!fs::exists(output)) {
        pack(recipe(name));
    }
    return output;
}

fs::path app_source(const std::string &name) {
    return work / "apps" / name;
}

fs::path harness_file(const std::string &name) {
    fs::path staged = harness_dir / name;
    if (!fs::exists(staged)) {
        // Copied under a private name and renamed, so that a test never sees half a file.
        fs::create_directories(harness_dir);
        fs::path partial = staged;
        partial += "." + std::to_string(getpid()) + ".partial";
        // Overwrites a partial file that an earlier process with the same id may have left.
        fs::copy_file(fs::path(ONEFILE_E2E_HARNESS_DIR) / name, partial,
                      fs::copy_options::overwrite_existing);
        fs::rename(partial, staged);
    }
    return staged;
}

// Must be called while a test runs, as current_test_info() is null otherwise. A second call in the
// same test deletes what the first one's folder holds.
Scratch make_scratch() {
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (auto &unit : name) {
        // Parameterised tests have a slash in their names, which would make nested folders:
        // "SessionEnd/SessionEnd.Run/console" becomes "SessionEnd_SessionEnd.Run_console".
        if (unit == '/') {
            unit = '_';
        }
    }
    Scratch scratch;
    scratch.root = work / "tests" / name;
    scratch.temp = scratch.root / "temp";
    fs::remove_all(scratch.root);
    fs::create_directories(scratch.temp);
    return scratch;
}

// Throws only when the harness fails or its report is cut short. The application's own exit code
// is not judged here, since tests may expect one that is not zero.
Result run_harness(const Request &request) {
    if (request.temp.empty()) {
        throw std::runtime_error("a harness run needs its own temp folder");
    }
    Result result = test_support::run_harness(harness_file("harness.exe"), request);
    if (!result.harness_error.empty()) {
        throw std::runtime_error("harness: " + result.harness_error);
    }
    if (!result.complete) {
        throw std::runtime_error("the harness did not finish its report:\n" + result.report);
    }
    return result;
}

// Asks the packed application itself, through @version-info. A label it does not print is left out
// of the map, so a caller can tell a missing resource from an empty one.
std::map<std::string, std::string> version_info(const fs::path &executable,
                                                const Scratch &scratch) {
    Request request;
    request.application = windows_path(executable);
    request.command = u"\"" + utf16(request.application) + u"\" @version-info";
    request.temp = scratch.temp;
    Result result = run_harness(request);
    AppReport report = parse_app_report(result.out);
    if (result.exit_code != 0 || !report.complete) {
        throw std::runtime_error("@version-info failed:\n" + result.report);
    }
    std::map<std::string, std::string> info;
    for (const char *label : {"version-fixed", "manifest", "icon-group", "icon"}) {
        if (std::optional<std::string> value = report.first(label)) {
            info[label] = *value;
        }
    }
    for (const char *key :
         {"CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion"}) {
        const std::string label = std::string("version-") + key;
        if (std::optional<std::string> token = report.first(label)) {
            // These values are printed as encoded tokens, unlike the labels above, whose text is
            // kept as it comes.
            info[label] = utf8(decode_token(*token));
        }
    }
    return info;
}

std::string system_message(unsigned number) {
    return test_support::system_message(harness_file("harness.exe"), number);
}

Request app_request(const std::string &app, const std::u16string &arguments,
                    const Scratch &scratch) {
    return app_request_at(packed_app(app), arguments, scratch);
}

Request app_request_at(const fs::path &executable, const std::u16string &arguments,
                       const Scratch &scratch) {
    Request request;
    request.application = windows_path(executable);
    // Only the path is quoted here. The arguments are appended as they stand, so a caller has to
    // quote its own where they hold blanks.
    request.command = u"\"" + utf16(request.application) + u"\" " + arguments;
    request.temp = scratch.temp;
    return request;
}

// The commands before "@say=ready" are done when the event comes, and those in "then" follow the
// marker. The marker text has to match what the application prints for that command.
Request event_request(const std::string &app, int event, const std::u16string &commands,
                      const Scratch &scratch, const std::u16string &then) {
    Request request = app_request(app, commands + u" @say=ready " + then, scratch);
    request.event = event;
    request.event_marker = "say ready";
    return request;
}

// Compares the whole stream: further output, or a line without its end, makes it false.
bool is_one_line(const std::string &stream, const std::string &text) {
    return stream == text + "\n" || stream == text + "\r\n";
}

std::vector<std::u16string> unpack_directories(const std::vector<Entry> &listing) {
    std::vector<std::u16string> found;
    // rfind with position 0 tests for a prefix, and the empty u"" turns the macro's narrow literal
    // into UTF-16. A path with a backslash lies deeper, so only directories at the top of the
    // listing count.
    for (const auto &entry : listing) {
        if (entry.directory && entry.path.rfind(u"" ONEFILE_RUN_NAME_PREFIX, 0) == 0 &&
            entry.path.find(u'\\') == std::u16string::npos) {
            found.push_back(entry.path);
        }
    }
    return found;
}

// Gives "C:\a" for "C:\a\b", and an empty string where there is no backslash. A forward slash does
// not count as a separator.
std::u16string parent_of(const std::u16string &windows_path) {
    size_t slash = windows_path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : windows_path.substr(0, slash);
}

} // namespace e2e

#include "support.h"

#include "pack.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace e2e {

namespace {

const fs::path work = ONEFILE_E2E_WORK;
const fs::path packed_dir = work / "packed apps";
const fs::path harness_dir = work / "harness";

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

// Every text for the harness goes as "hex:" and UTF-8, so that nothing depends on how Wine
// turns the host's argument strings into a Windows command line.
std::string harness_text(const std::string &text) {
    return "hex:" + hex_of(text);
}

struct Finished {
    int status = -1;
    std::string out;
};

// Runs a host program, its standard output captured, its standard error passed through. The
// capture ends at the end of the output or after a given last line: a Windows process that
// outlives the harness can keep Wine's copy of the pipe open long after the report is done.
Finished run_program(const std::vector<std::string> &arguments, const std::string &last_line = "") {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    Finished finished;
    char chunk[65536];
    ssize_t got = 0;
    const std::string ending = "\n" + last_line + "\n";
    while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) {
        finished.out.append(chunk, static_cast<size_t>(got));
        if (!last_line.empty() && finished.out.size() >= ending.size() &&
            finished.out.compare(finished.out.size() - ending.size(), ending.size(), ending) == 0) {
            break;
        }
    }
    close(pipe_ends[0]);
    waitpid(pid, &finished.status, 0);
    return finished;
}

// Deterministic content, so that a failure can be reproduced byte for byte.
std::string random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto &byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

void stage_test_files(const fs::path &app) {
    write_file(app / "data" / "a.txt", "alpha\n");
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
    write_file(app / "random.bin", random_bytes(300000, 1));
    write_file(app / "zeros.bin", std::string(262147, '\0'));
    for (int i = 0; i < 60; ++i) {
        write_file(app / "many" / ("dir" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                   random_bytes(static_cast<size_t>(i * 37), static_cast<unsigned>(i)));
    }
    fs::copy(ONEFILE_E2E_EXAMPLE_APP, app / "example", fs::copy_options::recursive);
}

// A node_modules-style tree whose unpacked paths pass 260 units, below a temp folder of any
// length.
void stage_long_paths(const fs::path &app) {
    fs::path package = app / "node_modules";
    for (int level = 0; level < 4; ++level) {
        package /= "package-" + std::to_string(level) + "-" + std::string(60, 'n');
        write_file(package / "package.json", "{}\n");
        write_file(package / "node_modules" / ".keep", "");
        package /= "node_modules";
    }
    write_file(package / "index.js", "module.exports = 1;\n");
}

struct AppRecipe {
    const char *name;
    const char *main;
    std::function<void(const fs::path &)> stage;
    // onefile-pack refuses this main library; the launcher's answer to it is what is tested.
    bool refused_by_packer = false;
    // Signed after packing with a certificate made for the run (signing_certificate()).
    bool signed_after_packing = false;
    std::vector<std::string> options = {}; // further pack options
};

// Cached test applications keep their entries in the test's own temp folder.
const std::vector<std::string> cache_options = {"--cache", "--cache-dir",
                                                "{TEMP}\\{COMPANY}\\{PRODUCT}\\{VERSION}"};

// Enough files that unpacking takes a good part of a second, for events that must come
// while it runs and for first starts that must overlap.
void stage_many_files(const fs::path &app) {
    for (int i = 0; i < 1500; ++i) {
        write_file(app / "many" / ("dir" + std::to_string(i % 40)) / ("f" + std::to_string(i)),
                   random_bytes(static_cast<size_t>(1000 + i), static_cast<unsigned>(i)));
    }
    write_file(app / "large.bin", random_bytes(16 << 20, 7));
}

void copy_harness_file(const char *name, const fs::path &app) {
    fs::create_directories(app);
    fs::copy_file(harness_file(name), app / name);
}

const std::vector<AppRecipe> &recipes() {
    static const std::vector<AppRecipe> all = {
        {"test_app", "run_code_test.dll",
         [](const fs::path &app) {
             copy_harness_file("run_code_test.dll", app);
             stage_test_files(app);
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
             write_file(app / "data" / "a.txt", "alpha, rebuilt\n");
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
    fs::path key = packed_dir / "signing.key.pem";
    Finished made =
        run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     key.string(), "-out", signing_certificate().string(), "-days", "30", "-subj",
                     "/CN=onefile test signer", "-addext", "extendedKeyUsage=codeSigning"});
    fs::path signed_file = executable.string() + ".signed";
    Finished signed_run =
        made.status != 0
            ? made
            : run_program({"/usr/bin/osslsigncode", "sign", "-certs",
                           signing_certificate().string(), "-key", key.string(), "-n", "Tarvolinde",
                           "-in", executable.string(), "-out", signed_file.string()});
    if (signed_run.status != 0) {
        throw std::runtime_error("signing " + executable.string() + " failed: " + signed_run.out);
    }
    fs::rename(signed_file, executable);
}

void pack(const AppRecipe &app) {
    fs::path source = app_source(app.name);
    fs::remove_all(source);
    app.stage(source);
    fs::create_directories(packed_dir);
    fs::path output = packed_dir / (std::string(app.name) + ".exe");
    // Packed under a private name and renamed, so that a test never sees half an executable.
    fs::path partial = output;
    partial += "." + std::to_string(getpid()) + ".partial";
    if (app.refused_by_packer) {
        onefile::PackOptions options;
        options.app_dir = source.string();
        options.main_library = app.main;
        options.company = "Quarbel";
        options.product = "Tarvolinde";
        options.version = "1.0.0.0";
        options.output = partial.string();
        options.launcher_library = ONEFILE_E2E_LAUNCHER_LIBRARY;
        options.quiet = true;
        onefile::pack_with_any_main_library(options);
        fs::rename(partial, output);
        return;
    }
    std::vector<std::string> command = {
        ONEFILE_E2E_PACKER, "pack",           "--main",     app.main,        "--company",
        "Quarbel",          "--product",      "Tarvolinde", "--app-version", "1.0.0.0",
        "--output",         partial.string(), "--quiet"};
    command.insert(command.end(), app.options.begin(), app.options.end());
    command.push_back(source.string());
    Finished packed = run_program(command);
    if (packed.status != 0 || !fs::exists(partial)) {
        throw std::runtime_error("onefile-pack failed for " + std::string(app.name) + ": " +
                                 packed.out);
    }
    if (app.signed_after_packing) {
        sign(partial);
    }
    fs::rename(partial, output);
}

unsigned long parse_unsigned(const std::string &text) {
    return std::stoul(text, nullptr, 0);
}

Entry parse_entry(const std::string &rest) {
    Entry entry;
    std::istringstream fields(rest);
    std::string kind;
    fields >> kind;
    entry.directory = kind == "d";
    if (!entry.directory) {
        fields >> entry.size;
    }
    std::string token;
    fields >> token;
    entry.path = decode_token(token);
    return entry;
}

std::vector<std::pair<std::string, std::string>> split_lines(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            lines.emplace_back(line, "");
        } else {
            lines.emplace_back(line.substr(0, blank), line.substr(blank + 1));
        }
    }
    return lines;
}

} // namespace

std::u16string utf16(const std::string &text) {
    std::u16string result;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        int extra = byte < 0x80 ? 0 : byte < 0xe0 ? 1 : byte < 0xf0 ? 2 : 3;
        char32_t point = extra == 0 ? byte : byte & (0x3f >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        i += static_cast<size_t>(extra) + 1;
        if (point >= 0x10000) {
            point -= 0x10000;
            result += static_cast<char16_t>(0xd800 + (point >> 10));
            result += static_cast<char16_t>(0xdc00 + (point & 0x3ff));
        } else {
            result += static_cast<char16_t>(point);
        }
    }
    return result;
}

std::string utf8(const std::u16string &text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t point = text[i];
        if (point >= 0xd800 && point < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] < 0xe000) {
            point = 0x10000 + ((point - 0xd800) << 10) + (text[++i] - 0xdc00);
        }
        if (point < 0x80) {
            result += static_cast<char>(point);
        } else if (point < 0x800) {
            result += static_cast<char>(0xc0 | (point >> 6));
            result += static_cast<char>(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
            result += static_cast<char>(0xe0 | (point >> 12));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            result += static_cast<char>(0x80 | (point & 0x3f));
        } else {
            result += static_cast<char>(0xf0 | (point >> 18));
            result += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            result += static_cast<char>(0x80 | (point & 0x3f));
        }
    }
    return result;
}

fs::path signing_certificate() {
    return packed_dir / "signing.cert.pem";
}

HostRun run_host_program(const std::vector<std::string> &arguments) {
    Finished finished = run_program(arguments);
    return {WIFEXITED(finished.status) ? WEXITSTATUS(finished.status) : -1, finished.out};
}

void prepare_apps() {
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
        fs::copy_file(fs::path(ONEFILE_E2E_HARNESS_DIR) / name, partial,
                      fs::copy_options::overwrite_existing);
        fs::rename(partial, staged);
    }
    return staged;
}

Scratch make_scratch() {
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (auto &unit : name) {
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

Result run_harness(const Request &request) {
    if (request.temp.empty()) {
        throw std::runtime_error("a harness run needs its own temp folder");
    }
    // A file per request: concurrent requests of one test share its folder.
    static std::atomic<unsigned> requests{0};
    fs::path command_file =
        request.temp.parent_path() / ("command." + std::to_string(requests++) + ".txt");
    write_file(command_file, utf8(request.command));

    std::vector<std::string> arguments = test_support::wine_command(harness_file("harness.exe"));
    arguments.insert(arguments.end(), {"--command-file", harness_text(windows_path(command_file))});
    auto option = [&](const std::string &name, const std::string &value) {
        arguments.push_back(name);
        arguments.push_back(value);
    };
    if (!request.application.empty()) {
        option("--application", harness_text(request.application));
    }
    std::string temp = windows_path(request.temp);
    option("--set", "TEMP=" + harness_text(temp));
    option("--set", "TMP=" + harness_text(temp));
    for (const auto &[name, value] : request.environment) {
        if (value) {
            option("--set", name + "=" + harness_text(utf8(*value)));
        } else {
            option("--unset", name);
        }
    }
    for (const auto &name : request.harness_pid_names) {
        option("--set-harness-pid", name);
    }
    if (!request.move_program_to.empty()) {
        option("--move-program-to", harness_text(request.move_program_to));
    }
    if (!request.directory.empty()) {
        option("--directory", harness_text(request.directory));
    }
    if (request.no_std_handles) {
        arguments.push_back("--no-std-handles");
    }
    if (request.event >= 0) {
        option("--event", std::to_string(request.event));
        option("--event-after-ms", std::to_string(request.event_after_ms));
        if (!request.event_marker.empty()) {
            option("--event-after-marker", harness_text(request.event_marker));
        }
        option("--event-to", request.event_to_all ? "all" : "started");
        if (request.terminate_at_event) {
            arguments.push_back("--terminate-at-event");
        }
    }
    option("--timeout-ms", std::to_string(request.timeout_ms));

    Finished finished = run_program(arguments, "end");
    Result result;
    result.report = finished.out;
    for (const auto &[label, rest] : split_lines(finished.out)) {
        if (label == "parse") {
            result.parse.push_back(decode_token(rest.substr(rest.find(' ') + 1)));
        } else if (label == "create-error") {
            result.create_error = static_cast<unsigned>(parse_unsigned(rest));
        } else if (label == "started") {
            result.started_pid = static_cast<unsigned>(parse_unsigned(rest));
        } else if (label == "exit-code") {
            result.exit_code = static_cast<std::uint32_t>(parse_unsigned(rest));
        } else if (label == "elapsed-ms") {
            result.elapsed_ms = std::stol(rest);
        } else if (label == "event") {
            std::istringstream fields(rest);
            int type = 0;
            unsigned pid = 0;
            fields >> type >> result.event_ms >> pid;
            result.event_pids.push_back(pid);
        } else if (label == "descendant") {
            size_t blank = rest.find(' ');
            result.descendants[static_cast<unsigned>(std::stoul(rest.substr(0, blank)))] =
                rest.substr(blank + 1);
        } else if (label == "stdout") {
            result.out = decode_hex(rest);
        } else if (label == "stderr") {
            result.err = decode_hex(rest);
        } else if (label == "timeout") {
            result.timed_out = true;
        } else if (label == "temp-before") {
            result.temp_before.push_back(parse_entry(rest));
        } else if (label == "temp-after") {
            result.temp_after.push_back(parse_entry(rest));
        } else if (label == "harness-error") {
            throw std::runtime_error("harness: " + rest);
        }
    }
    if (finished.status != 0 || (!result.exit_code && !result.create_error)) {
        throw std::runtime_error("the harness did not finish its report:\n" + finished.out);
    }
    return result;
}

std::string system_message(unsigned number) {
    std::vector<std::string> arguments = test_support::wine_command(harness_file("harness.exe"));
    arguments.insert(arguments.end(), {"--system-message", std::to_string(number)});
    Finished finished = run_program(arguments);
    for (const auto &[label, rest] : split_lines(finished.out)) {
        if (label == "system-message") {
            return decode_hex(rest);
        }
    }
    throw std::runtime_error("the harness gave no system message:\n" + finished.out);
}

Request app_request(const std::string &app, const std::u16string &arguments,
                    const Scratch &scratch) {
    Request request;
    request.application = windows_path(packed_app(app));
    request.command = u"\"" + utf16(request.application) + u"\" " + arguments;
    request.temp = scratch.temp;
    return request;
}

bool is_one_line(const std::string &stream, const std::string &text) {
    return stream == text + "\n" || stream == text + "\r\n";
}

std::optional<std::string> AppReport::first(const std::string &label) const {
    for (const auto &[key, rest] : lines) {
        if (key == label) {
            return rest;
        }
    }
    return std::nullopt;
}

AppReport parse_app_report(const std::string &output) {
    AppReport report;
    report.lines = split_lines(output);
    for (const auto &[label, rest] : report.lines) {
        if (label == "pid") {
            report.pid = static_cast<unsigned>(parse_unsigned(rest));
        } else if (label == "module") {
            report.module = decode_token(rest);
        } else if (label == "command-line") {
            report.command_line = decode_token(rest);
        } else if (label == "arg") {
            report.argv.push_back(decode_token(rest.substr(rest.find(' ') + 1)));
        } else if (label == "main-library") {
            report.main_library = decode_token(rest);
        } else if (label == "env") {
            size_t blank = rest.find(' ');
            report.environment[rest.substr(0, blank)] = decode_token(rest.substr(blank + 1));
        } else if (label == "env-unset") {
            report.environment[rest] = std::nullopt;
        } else if (label == "return") {
            report.complete = true;
        }
    }
    return report;
}

std::u16string decode_token(const std::string &token) {
    std::u16string text;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '%' && i + 5 <= token.size()) {
            text += static_cast<char16_t>(std::stoul(token.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            text += static_cast<char16_t>(static_cast<unsigned char>(token[i]));
        }
    }
    return text;
}

std::string decode_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::vector<std::u16string> unpack_directories(const std::vector<Entry> &listing) {
    std::vector<std::u16string> found;
    for (const auto &entry : listing) {
        if (entry.directory && entry.path.rfind(u"onefile_", 0) == 0 &&
            entry.path.find(u'\\') == std::u16string::npos) {
            found.push_back(entry.path);
        }
    }
    return found;
}

std::u16string parent_of(const std::u16string &windows_path) {
    size_t slash = windows_path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : windows_path.substr(0, slash);
}

std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace e2e

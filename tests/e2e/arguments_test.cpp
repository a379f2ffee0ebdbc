// The argument round trip: whatever raw command line starts the launcher, run_code receives
// the arguments exactly as the launcher's runtime parsed them, behind the module path. The
// runtime's own parse of the same line comes from argv_echo.exe, which has the launcher's
// start-up code.

#include "support.h"

#include <onefile/run_names.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e {
namespace {

struct ArgumentCase {
    const char *name;
    std::u16string arguments;                          // the raw command line after the program
    std::optional<std::vector<std::u16string>> parsed; // what the runtime must make of it
    std::optional<std::u16string> child_arguments;     // the child command line after the module
    bool fill_to_limit = false;       // arguments repeated until the line has 32766 units
    bool through_search_path = false; // started as "test_app", found through PATH
};

const ArgumentCase argument_cases[] = {
    {"Plain", u"alpha beta gamma", {{u"alpha", u"beta", u"gamma"}}, u"alpha beta gamma"},
    {"Spaces",
     u"\"two words\" \"  padded  \" x",
     {{u"two words", u"  padded  ", u"x"}},
     u"\"two words\" \"  padded  \" x"},
    {"TabsAndLineEnds",
     u"\"tab\there\" line\nfeed \"cr\rreturn\" vt\vx",
     {{u"tab\there", u"line\nfeed", u"cr\rreturn", u"vt\vx"}},
     u"\"tab\there\" \"line\nfeed\" cr\rreturn \"vt\vx\""},
    {"Quotes",
     uR"("say \"hi\"" \"bare\" "\"")",
     {{u"say \"hi\"", u"\"bare\"", u"\""}},
     uR"("say \"hi\"" "\"bare\"" "\"")"},
    {"BackslashesBeforeQuotes",
     uR"(a\\\"b "c\\\\" "d\\\\\"e")",
     {{uR"(a\"b)", uR"(c\\)", uR"(d\\"e)"}},
     uR"("a\\\"b" c\\ "d\\\\\"e")"},
    {"TrailingBackslashes",
     uR"(end\\ "x\\\\" \\)",
     {{uR"(end\\)", uR"(x\\)", uR"(\\)"}},
     uR"(end\\ x\\ \\)"},
    {"WorkedQuotingExamples",
     uR"(C:\Tools\App\launcher.exe "C:\Program Files\App\launcher.exe" "C:\out dir\\" "a\\\"b" a\\b "a\b c" end\ "\"")",
     {{uR"(C:\Tools\App\launcher.exe)", uR"(C:\Program Files\App\launcher.exe)", uR"(C:\out dir\)",
       uR"(a\"b)", uR"(a\\b)", uR"(a\b c)", uR"(end\)", u"\""}},
     uR"(C:\Tools\App\launcher.exe "C:\Program Files\App\launcher.exe" "C:\out dir\\" "a\\\"b" a\\b "a\b c" end\ "\"")"},
    {"WorkedWholeLine",
     uR"(--name "two words" "say \"hi\"" "" "D:\out dir\\")",
     {{u"--name", u"two words", u"say \"hi\"", u"", uR"(D:\out dir\)"}},
     uR"(--name "two words" "say \"hi\"" "" "D:\out dir\\")"},
    {"EmptyArguments",
     u"\"\" a \"\" \"\" b \"\"",
     {{u"", u"a", u"", u"", u"b", u""}},
     u"\"\" a \"\" \"\" b \"\""},
    {"NonAscii",
     u"\u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c\u8a9e \"emoji \U0001F600\" \u03a9mega",
     {{u"\u00fcn\u00efc\u00f8d\u00e9", u"\u65e5\u672c\u8a9e", u"emoji \U0001F600", u"\u03a9mega"}},
     u"\u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c\u8a9e \"emoji \U0001F600\" \u03a9mega"},
    // Doubled quotes inside quotes are where parsers of Windows command lines disagree.
    {"DoubledQuotesInsideQuotes", u"\"a\"\"b\" \"c\"\"\" \"\"\"\"", std::nullopt, std::nullopt},
    {"NearTheLengthLimit", u"", std::nullopt, std::nullopt, true},
    {"ThroughTheSearchPath",
     u"one \"two three\"",
     {{u"one", u"two three"}},
     u"one \"two three\"",
     false,
     true},
};

std::vector<std::u16string> echoed_arguments(const std::string &output) {
    std::vector<std::u16string> arguments;
    for (const auto &[label, rest] : parse_app_report(output).lines) {
        if (label == "arg") {
            arguments.push_back(decode_token(rest.substr(rest.find(' ') + 1)));
        }
    }
    return arguments;
}

// The request that starts the packed application `app` with the case's command line.
Request case_request(const ArgumentCase &example, const std::string &app, const Scratch &scratch) {
    Request request = app_request(app, example.arguments, scratch);
    if (example.through_search_path) {
        request.environment.emplace_back("PATH",
                                         utf16(windows_path(packed_app(app).parent_path())));
        request.command = utf16(app) + u" " + example.arguments;
        request.application.clear();
    }
    if (example.fill_to_limit) {
        // CreateProcessW takes at most 32767 units with the terminator. The child command
        // line has the same length when the module path is written as it is here.
        constexpr size_t longest = 32766;
        request.command.pop_back();
        for (size_t i = 0; request.command.size() < longest; ++i) {
            size_t room = longest - request.command.size() - 1;
            request.command += u' ';
            request.command += std::u16string(std::min<size_t>(room, 999), u'a' + i % 26);
        }
    }
    return request;
}

// The runtime's own parse of the request's command line, from argv_echo.exe.
std::vector<std::u16string> runtime_parse(const Request &request) {
    Request reference = request;
    reference.application = windows_path(harness_file("argv_echo.exe"));
    Result echoed = run_harness(reference);
    std::vector<std::u16string> runtime = echoed_arguments(echoed.out);
    if (echoed.exit_code != 0u || runtime.empty()) {
        throw std::runtime_error("argv_echo failed:\n" + echoed.report);
    }
    return runtime;
}

// Runs the request: the application reports argument 0 as its module path and then the
// runtime's parse, and QUELVO_ORIGINAL_ARGV0 as the runtime's argument 0.
void expect_runtime_arguments(const Request &request, const std::vector<std::u16string> &runtime,
                              AppReport &app) {
    Result result = run_harness(request);
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    app = parse_app_report(result.out);
    ASSERT_TRUE(app.complete) << result.report;
    ASSERT_FALSE(app.argv.empty());
    EXPECT_EQ(app.argv[0], app.module);
    EXPECT_EQ(std::vector<std::u16string>(app.argv.begin() + 1, app.argv.end()),
              std::vector<std::u16string>(runtime.begin() + 1, runtime.end()));
    EXPECT_EQ(app.environment[ONEFILE_ENV_ORIGINAL_ARGV0], runtime[0]);
}

class ArgumentRoundTrip : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentRoundTrip, ReachesRunCodeAsTheRuntimeParsedIt) {
    const ArgumentCase &example = GetParam();
    Scratch scratch = make_scratch();
    Request request = case_request(example, "test_app", scratch);
    if (example.fill_to_limit) {
        ASSERT_EQ(request.command.size(), 32766u);
    }
    std::vector<std::u16string> runtime = runtime_parse(request);
    if (example.parsed) {
        EXPECT_EQ(std::vector<std::u16string>(runtime.begin() + 1, runtime.end()), *example.parsed);
    }
    AppReport app;
    expect_runtime_arguments(request, runtime, app);
    EXPECT_EQ(utf8(app.module), windows_path(packed_app("test_app")));
    EXPECT_EQ(app.environment[ONEFILE_ENV_DIRECTORY], parent_of(app.module));
    if (example.child_arguments) {
        EXPECT_EQ(app.command_line, u"\"" + app.module + u"\" " + *example.child_arguments);
    }
}

// A program main parses its own command line: it gets this executable's line unchanged behind
// its own quoted path, so that its runtime's parse is the user's.
TEST_P(ArgumentRoundTrip, ReachesAProgramMainUnchanged) {
    const ArgumentCase &example = GetParam();
    if (example.fill_to_limit) {
        GTEST_SKIP() << "the program's argument 0, its unpacked path, is longer than the "
                        "executable's: a line at the limit leaves it no room";
    }
    Scratch scratch = make_scratch();
    Request request = case_request(example, "program", scratch);
    AppReport app;
    expect_runtime_arguments(request, runtime_parse(request), app);
    EXPECT_EQ(app.command_line, u"\"" + app.module + u"\" " + example.arguments);
    EXPECT_EQ(app.environment[ONEFILE_ENV_DIRECTORY],
              utf16(windows_path(packed_app("program").parent_path())));
}

// The directory part of a path at a drive's root is the bare drive, without a backslash.
TEST(Arguments, ExecutableAtTheDriveRootNamesTheBareDrive) {
    Scratch scratch = make_scratch();
    const char *prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    std::string name = "onefile_e2e_" + std::to_string(getpid()) + ".exe";
    fs::path executable = fs::path(prefix) / "drive_c" / name;
    fs::copy_file(packed_app("test_app"), executable, fs::copy_options::overwrite_existing);
    Request request;
    request.application = "C:\\" + name;
    request.command = utf16(request.application);
    request.temp = scratch.temp;
    Result result = run_harness(request);
    fs::remove(executable);
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport app = parse_app_report(result.out);
    EXPECT_EQ(app.environment[ONEFILE_ENV_DIRECTORY], u"C:");
    EXPECT_EQ(app.environment[ONEFILE_ENV_ORIGINAL_ARGV0], utf16(request.application));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentRoundTrip, testing::ValuesIn(argument_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e

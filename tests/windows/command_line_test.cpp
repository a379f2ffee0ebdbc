/*
 * Checks how a command line is rebuilt for a child process: the test program starts itself with
 * raw arguments and prints the line it would pass on. Each case compares that output, as UTF-8,
 * with the program's own path and flag followed by the expected arguments.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "paths/paths.h"
#include "test_support.h"

namespace {

std::string utf8(const std::wstring &text) {
    // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units,
    // so a text of two units gets 2 * 3 + 1 = 7 bytes, terminator included.
    std::string out(text.size() * 3 + 1, '\0');
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(),
                                         static_cast<int>(out.size()), nullptr, nullptr);
    // Given a length of -1, the call counts the terminator in its result, so it is dropped here; a
    // failed conversion returns 0 and yields an empty string.
    out.resize(size > 0 ? size - 1 : 0);
    return out;
}

// The child command line this test program builds when started with the
// given raw arguments after its own flag.
std::string child_line_for(const std::wstring &raw_arguments) {
    const auto [output, code] = run_self(L"--print-child-command-line " + raw_arguments);
    EXPECT_EQ(code, 0u);
    return output;
}

std::string module_part() {
    wchar_t module[wide_path_capacity];
    GetModuleFileNameW(nullptr, module, wide_path_capacity);
    const std::wstring path = module;
    // Carriage return is not in this set, in step with the case below where an argument holding
    // one stays unquoted.
    const bool quote = path.find_first_of(L" \t\n\v\"") != std::wstring::npos;
    return utf8(quote ? L"\"" + path + L"\"" : path) + " --print-child-command-line ";
}

TEST(ChildCommandLine, QuotesExactlyWhereTheRuntimeNeedsIt) {
    // Raw arguments as typed, and what the child command line holds for them.
    const struct {
        std::wstring raw;
        std::wstring expected;
    } cases[] = {
        {L"C:\\Tools\\App\\launcher.exe", L"C:\\Tools\\App\\launcher.exe"},
        {L"\"C:\\Program Files\\App\\launcher.exe\"", L"\"C:\\Program Files\\App\\launcher.exe\""},
        {L"\"two words\"", L"\"two words\""},
        {L"\"say \\\"hi\\\"\"", L"\"say \\\"hi\\\"\""},
        {L"\"C:\\out dir\\\\\"", L"\"C:\\out dir\\\\\""},
        {L"\"a\\\\\\\"b\"", L"\"a\\\\\\\"b\""},
        {L"a\\\\b", L"a\\\\b"},
        {L"\"a\\b c\"", L"\"a\\b c\""},
        {L"end\\", L"end\\"},
        {L"\\\"", L"\"\\\"\""},
        {L"\"a\tb\"", L"\"a\tb\""},
        {L"a\rb", L"a\rb"},
        {L"\"\u00fcber \u4e2d\u6587\"", L"\"\u00fcber \u4e2d\u6587\""},
        // Empty arguments are passed on, quoted.
        {L"\"\"", L"\"\""},
        {L"--name \"two words\" \"say \\\"hi\\\"\" \"\" \"D:\\out dir\\\\\"",
         L"--name \"two words\" \"say \\\"hi\\\"\" \"\" \"D:\\out dir\\\\\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(child_line_for(c.raw), module_part() + utf8(c.expected)) << utf8(c.raw);
    }
}

} // namespace

// The launcher's message texts as designed, letter for letter: every other test takes them
// from the table, so this one alone sees the table change. Then how a message carries text
// from outside, a path or a template, to a file or a pipe and to a console.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "common/common.h"
#include "test_support.h"

namespace {

TEST(Messages, AreTheDesignedTexts) {
    const std::pair<const char *, const char *> texts[] = {
        {message_no_header, "Error, couldn't find attached data header."},
        {message_no_memory, "Error, couldn't allocate memory."},
        {message_bad_data, "Error, couldn't decode attached data."},
        {message_no_handler, "Error, failed to register signal handler."},
        {message_no_entry_point, "Error, DLL entry point not found."},
        {message_load_failed, "Error, load DLL."},
        {message_launch_failed, "Error, couldn't launch child"},
        {message_write_failed, "Error, couldn't unpack file to target path."},
    };
    for (const auto &[table, designed] : texts) {
        EXPECT_STREQ(table, designed);
    }
    EXPECT_EQ(std::string(message_open_failed_before) + "C:\\x" + message_open_failed_after,
              "Error, failed to open 'C:\\x' for writing.");
    EXPECT_EQ(std::string(message_expand_failed_before) + "{TEMP}" + message_expand_failed_after,
              "Error, couldn't runtime expand spec '{TEMP}'.");
}

// Latin-1, beyond it, and beyond the BMP (a surrogate pair).
const wchar_t outside_text[] = L"Z:\\t\u00ebmp\u65e5\u672c\U0001F600\\main.dll";
const char outside_text_utf8[] = "Z:\\t\u00ebmp\u65e5\u672c\U0001F600\\main.dll";

// The death test's child writes its standard error to a file, which gets UTF-8. The test reads
// it back in text mode: the line end CR LF arrives as LF.
TEST(MessageWithOutsideText, ReachesAFileAsUtf8) {
    EXPECT_EXIT(exit_with_open_failure(outside_text), testing::ExitedWithCode(2),
                testing::Eq(message_open_failed_before + std::string(outside_text_utf8) +
                            message_open_failed_after + "\n"));
    EXPECT_EXIT(abort_with_expand_failure(outside_text), ended_by_abort,
                testing::Eq(message_expand_failed_before + std::string(outside_text_utf8) +
                            message_expand_failed_after + "\n"));
}

// A console without a window of the test program's own, where the open failure is reported;
// the program prints what the console then shows (test_main.cpp).
TEST(MessageWithOutsideText, ReachesAConsoleAsUtf16) {
    const auto [shown, code] =
        run_self(std::wstring(L"--report-open-failure-on-console \"") + outside_text + L"\"",
                 CREATE_NO_WINDOW);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(shown, message_open_failed_before + std::string(outside_text_utf8) +
                         message_open_failed_after + "\ncursor 0,1");
}

} // namespace

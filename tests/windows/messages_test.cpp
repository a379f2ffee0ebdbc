// The launcher's message texts as designed, letter for letter: every other test takes them
// from the table, so this one alone sees the table change.
#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"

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

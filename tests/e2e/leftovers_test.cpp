// Nothing outlives a run that is not meant to: error exits take their unpack directory with
// them, a parent ended hard takes its child, a later start sweeps what killed runs left, and a
// temp folder the system cannot give is reported.

#include "support.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

bool is_abort(const std::optional<std::string> &exit_code) {
    return exit_code == "0xC0000409" || exit_code == "0x00000003";
}

// A temp folder longer than the system hands out fails the expansion of the unpack template.
// The application starts the executable again as a parent of its own (the variable that
// names the parent removed) with such a folder, as the harness cannot list one.
TEST(TempFolder, LongerThanTheSystemGivesIsReported) {
    Scratch scratch = make_scratch();
    const std::u16string too_long = u"C:\\" + std::u16string(5000, u'x');
    Result result =
        run_harness(app_request("test_app",
                                u"@unsetenv=QUELVO_ONEFILE_PARENT @setenv=TMP=" + too_long +
                                    u" @setenv=TEMP=" + too_long + u" @launch=@exit=0",
                                scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.report;
    AppReport report = parse_app_report(result.out);
    EXPECT_TRUE(is_abort(report.first("launch-exit"))) << result.out;
    EXPECT_TRUE(is_one_line(decode_hex(report.first("launch-output").value_or("")),
                            "Error, couldn't runtime expand spec "
                            "'{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'."))
        << result.out;
    EXPECT_TRUE(result.temp_after.empty()) << result.report;
}

} // namespace
} // namespace e2e

// The end-to-end suite. "--prepare" stages and packs the test applications and exits; the
// test run does it once before the tests, which then share the packed executables. Every Wine
// program of the suite runs in the suite's own prefix, also when the binary is started by
// hand; the prefix must have been started with scripts/wineprefix up.

#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char **argv) {
    setenv("WINEPREFIX", ONEFILE_E2E_WINEPREFIX, 1);
    if (argc == 2 && std::strcmp(argv[1], "--prepare") == 0) {
        try {
            e2e::prepare_apps();
        } catch (const std::exception &error) {
            std::cerr << error.what() << '\n';
            return 1;
        }
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

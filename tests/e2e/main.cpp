// The end-to-end suite. "--prepare" stages and packs the test applications and exits; the
// test run does it once before the tests, which then share the packed executables.

#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char **argv) {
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

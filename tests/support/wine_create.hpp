// The one failure of Wine that the tests start a program again for. Now and then, among many
// programs starting at once, Wine fails to create a process before its program runs: seen from
// Linux, the Wine loader exits 1 having printed nothing at all; seen from inside Wine,
// CreateProcessW fails with ERROR_INTERNAL_ERROR. That, and nothing else, is started again, at
// most twice, and each time said. Plain C++, for the programs of both sides.
#pragma once

namespace onefile_test {

// Every program is started at most this often.
constexpr int wine_starts = 3;

// ERROR_INTERNAL_ERROR, CreateProcessW's error for it inside Wine.
constexpr unsigned long wine_create_failure = 1359;

} // namespace onefile_test

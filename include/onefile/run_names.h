// The names a run is known by, stated once for every side: the launcher expands and checks
// them, onefile-pack checks cache templates against them, the tests plant and read them.
//
//   handshake  environment variables the parent hands its child (and the application)
//   template   "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}", the per-run directory
//   name       onefile_<PID, 1 to 10 digits>_<6 digits>_<11 base64url characters>
//   fields     the {PLACEHOLDER} names a path template may use, matched in any ASCII case
//
// Texts are macros of plain string literals, so that each side takes them in the width it
// works in (L"" NAME for the launcher, u"" NAME for onefile-pack). Plain C++ without the
// standard library, for the launcher under mingw-w64 as for the host.
#ifndef ONEFILE_RUN_NAMES_H
#define ONEFILE_RUN_NAMES_H

#include <stddef.h>

// The handshake. The parent sets PARENT to its decimal process ID and removes the run
// identity values and the stored temp folder before it expands the unpack template, which
// draws and stores them again; the child inherits them all and so expands the same directory.
// DIRECTORY and ARGV0 are the application's alone (include/onefile/run_code.h).
#define ONEFILE_ENV_PARENT "QUELVO_ONEFILE_PARENT"
#define ONEFILE_ENV_TIME_US "QUELVO_ONEFILE_TIME_US"
#define ONEFILE_ENV_RANDOM "QUELVO_ONEFILE_RANDOM"
#define ONEFILE_ENV_START "QUELVO_ONEFILE_START"
// {TEMP} as a full path, resolved once per run.
#define ONEFILE_ENV_TEMP "QUELVO_ONEFILE_TEMP"
#define ONEFILE_ENV_DIRECTORY "QUELVO_ONEFILE_DIRECTORY"
#define ONEFILE_ENV_ORIGINAL_ARGV0 "QUELVO_ORIGINAL_ARGV0"
// The start-up window that a slow first start showed, while it is the application's to close
// (include/onefile/run_code.h): its handle in decimal. The window closes when it receives the
// registered message of this name; the window's class name lets the tests find it, and a main
// library that exports the symbol of this name closes the window itself.
#define ONEFILE_ENV_STARTUP_WINDOW "QUELVO_ONEFILE_STARTUP_WINDOW"
#define ONEFILE_STARTUP_WINDOW_CLOSE_MESSAGE "QUELVO_ONEFILE_STARTUP_WINDOW_CLOSE"
#define ONEFILE_STARTUP_WINDOW_CLASS "QUELVO_ONEFILE_STARTUP_WINDOW"
#define ONEFILE_KEEPS_STARTUP_WINDOW_EXPORT "onefile_keeps_startup_window"

// The placeholder names. {FILE_VERSION} and {PRODUCT_VERSION} give the version as {VERSION}
// does; {TIME} is the start as a 100-ns count since 1601 UTC.
#define ONEFILE_FIELD_TEMP "TEMP"
#define ONEFILE_FIELD_PROGRAM "PROGRAM"
#define ONEFILE_FIELD_PROGRAM_BASE "PROGRAM_BASE"
#define ONEFILE_FIELD_PROGRAM_DIR "PROGRAM_DIR"
#define ONEFILE_FIELD_PID "PID"
#define ONEFILE_FIELD_HOME "HOME"
#define ONEFILE_FIELD_CACHE_DIR "CACHE_DIR"
#define ONEFILE_FIELD_COMPANY "COMPANY"
#define ONEFILE_FIELD_PRODUCT "PRODUCT"
#define ONEFILE_FIELD_VERSION "VERSION"
#define ONEFILE_FIELD_FILE_VERSION "FILE_VERSION"
#define ONEFILE_FIELD_PRODUCT_VERSION "PRODUCT_VERSION"
#define ONEFILE_FIELD_RANDOM "RANDOM"
#define ONEFILE_FIELD_TIME_US "TIME_US"
#define ONEFILE_FIELD_TIME "TIME"

// What every per-run directory name starts with; a cache entry's sibling has it after the
// entry's name and a dot.
#define ONEFILE_RUN_NAME_PREFIX "onefile_"

#define ONEFILE_UNPACK_TEMPLATE                                                                    \
    "{" ONEFILE_FIELD_TEMP "}\\" ONEFILE_RUN_NAME_PREFIX "{" ONEFILE_FIELD_PID                     \
    "}_{" ONEFILE_FIELD_TIME_US "}_{" ONEFILE_FIELD_RANDOM "}"

// The {RANDOM} characters: base64url, 6 bits each.
#define ONEFILE_RANDOM_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

namespace onefile {

constexpr size_t run_name_prefix_units = sizeof ONEFILE_RUN_NAME_PREFIX - 1;
// A process ID in decimal: a 32-bit value has at most 10 digits.
constexpr size_t run_pid_digits_max = 10;
// {TIME_US}: the microseconds within the second.
constexpr size_t run_time_us_digits = 6;
// {RANDOM}: 64 bits of a generator, 11 characters of the alphabet.
constexpr size_t run_random_units = 11;
constexpr size_t random_alphabet_units = sizeof ONEFILE_RANDOM_ALPHABET - 1;
static_assert(random_alphabet_units == 64, "base64url has 64 characters");

// The longest per-run directory name.
constexpr size_t run_name_max_units =
    run_name_prefix_units + run_pid_digits_max + 1 + run_time_us_digits + 1 + run_random_units;

} // namespace onefile

#endif

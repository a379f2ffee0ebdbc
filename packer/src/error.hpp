// Errors that end an onefile-pack command: a one-line message and an exit code.
#pragma once

#include <stdexcept>
#include <string>

namespace onefile {

enum ExitCode : int {
    exit_success = 0,
    exit_failure = 1, // the command could not do its work (bad input files, I/O, tools)
    exit_usage = 2,   // the command line itself is wrong (unknown option, bad value)
};

// A failure with the one line that describes it (without the program name).
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string &message, int exit_code = exit_failure)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const {
        return exit_code_;
    }

  private:
    int exit_code_;
};

// A failure caused by a bad command-line value (exit code 2).
class UsageError : public Error {
  public:
    explicit UsageError(const std::string &message) : Error(message, exit_usage) {}
};

// "strerror(errno)" for messages.
std::string errno_text(int error_number);

} // namespace onefile

// Progress while packing: a live line on a terminal, else one summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace onefile {

class Progress {
  public:
    enum class Mode { quiet, summary, live };
    static Mode mode_for_stderr(bool quiet);

    Progress(Mode mode, uint64_t total_files, uint64_t total_bytes);
    // Called by the compressing thread; cheap when nothing is to be drawn.
    void update(uint64_t files_done, uint64_t bytes_done);
    // Ends the live line; `summary` is printed in every mode but quiet.
    void finish(const std::string &summary);
    // Removes the live line after a failure, so the error stands alone.
    void abandon();
    double seconds() const;

  private:
    Mode mode_;
    uint64_t total_files_;
    uint64_t total_bytes_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool drawn_ = false;
};

std::string format_bytes(uint64_t bytes);
std::string format_duration(double seconds);

} // namespace onefile

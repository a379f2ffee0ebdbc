/*
 * Keeps one line on stderr current during packing and formats the sizes and times it shows.
 * update() redraws the line in live mode only and sets drawn_; abandon() erases it if drawn_ is
 * set, and finish() calls that before printing the summary.
 */
#include "progress.hpp"

#include <cstdio>

#include "platform.hpp"

namespace onefile {

// Decimal units, chosen before rounding: 1500 gives "1.5 kB", 999999 gives "1000.0 kB".
std::string format_bytes(uint64_t bytes) {
    char buffer[32];
    if (bytes < 1000) {
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(buffer, sizeof buffer, "%.1f kB", bytes / 1e3);
    } else if (bytes < 1000ull * 1000 * 1000) {
        std::snprintf(buffer, sizeof buffer, "%.1f MB", bytes / 1e6);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GB", bytes / 1e9);
    }
    return buffer;
}

std::string format_duration(double seconds) {
    char buffer[32];
    if (seconds < 0) {
        seconds = 0;
    }
    if (seconds < 10) {
        std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
    } else {
        // Rounded before the split, so 59.6 becomes 60 and prints as "1:00", not "0:60".
        long s = static_cast<long>(seconds + 0.5);
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
    }
    return buffer;
}

Progress::Mode Progress::mode_for_stderr(bool quiet) {
    if (quiet) {
        return Mode::quiet;
    }
    return is_terminal(stderr) ? Mode::live : Mode::summary;
}

Progress::Progress(Mode mode, uint64_t total_files, uint64_t total_bytes)
    : mode_(mode), total_files_(total_files), total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

double Progress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(uint64_t files_done, uint64_t bytes_done) {
    if (mode_ != Mode::live) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // last_draw_ starts equal to start_, so the first 100 ms draw nothing either.
    if (now - last_draw_ < std::chrono::milliseconds(100)) {
        return;
    }
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? bytes_done / elapsed : 0;
    // Assumes the average rate so far holds: 300 of 900 bytes in 2 s is 150 B/s, so "4.0 s left".
    // bytes_done must not exceed total_bytes_, as the subtraction is unsigned.
    std::string left = rate > 0 && bytes_done > 0
                           ? format_duration((total_bytes_ - bytes_done) / rate) + " left"
                           : "";
    // Erases the old line first, so a shorter text leaves no remains of a longer one.
    std::fprintf(stderr, "\r\033[Kpacking: %llu/%llu files, %s of %s, %s/s, %s",
                 static_cast<unsigned long long>(files_done),
                 static_cast<unsigned long long>(total_files_), format_bytes(bytes_done).c_str(),
                 format_bytes(total_bytes_).c_str(),
                 format_bytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::abandon() {
    // Without a drawn line no escape codes reach stderr, and a second call does nothing.
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

void Progress::finish(const std::string &summary) {
    abandon();
    if (mode_ != Mode::quiet) {
        write_text(stderr, summary + "\n");
    }
}

} // namespace onefile

// The image a start-up window shows: a BMP or PNG file that the launcher decodes with WIC.
#pragma once

#include <cstdint>
#include <string>

namespace onefile {

// The window shows the image at its own size, centred on the primary monitor: it must fit the
// smallest screens still in use (1024 x 768) with room around it.
constexpr uint32_t startup_image_max_width = 960;
constexpr uint32_t startup_image_max_height = 640;
// An uncompressed 32-bit BMP of the largest size, 2.4 MB, fits; the image is mapped from the
// executable only when the window shows, but every copy of the executable carries it.
constexpr uint64_t startup_image_max_bytes = 4 * 1024 * 1024;

// Checks that `data`, read from `path`, is a BMP or PNG file whose header the launcher can
// decode and whose size is within the limits above; throws Error naming the problem.
void check_startup_image(const std::string &path, const std::string &data);

} // namespace onefile

// The image a start-up window shows: a BMP or PNG file that the launcher decodes with WIC.
#pragma once

#include <cstdint>
#include <string>

#include <onefile/payload_format.h>

namespace onefile {

// Checks that `data`, read from `path`, is a BMP or PNG file whose header the launcher can
// decode and whose size is within the limits of <onefile/payload_format.h>; throws Error
// naming the problem.
void check_startup_image(const std::string &path, const std::string &data);

} // namespace onefile

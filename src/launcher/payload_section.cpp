// The payload section of a prebuilt launcher image: the build values, zero, at its start, which
// onefile-pack fills and places the blob and the record behind. Linked into the images only; the
// launcher's tests define the values themselves.
#include <onefile/payload_format.h>

extern "C" __attribute__((section(".zblob"))) const onefile::BuildValues ONEFILE_BUILD_VALUES = {};

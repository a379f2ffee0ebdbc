// The extract-once cache of `pack --cache`: checking where entries go, the
// payload identity and the completion record the launcher checks entries
// against, and finding that record in a packed executable again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <onefile/cache_format.h>

#include "inspect.hpp"
#include "payload.hpp"
#include "resources.hpp"
#include "scan.hpp"

namespace onefile {

struct CacheOptions {
    bool enabled = false;
    std::string dir_template = ONEFILE_CACHE_DEFAULT_TEMPLATE; // UTF-8
};

// Checks the cache template and that company, product and version are each
// one folder name, so that nothing expands outside the folder the template
// starts with and every level and path below it fits. Returns the template
// as UTF-16; throws UsageError (one line, which names where a refused text came from).
std::u16string check_cache_location(const CacheOptions &cache, const ExecutableTexts &texts,
                                    const TextSources &sources);

// Throws Error when a file or folder at the top of the application would
// take the completion record's name.
void check_record_name_is_free(const Application &app);

// The build identity that every executable carries and a cache record
// holds: SHA-256 of the payload blob, then of the company and product as the
// record holds them, as 64 lower-case hex digits; two products with the same
// files have entries of their own.
std::string build_identity(const BlobInfo &blob, const std::u16string &company,
                           const std::u16string &product);

// The completion record's bytes for the application, in payload order; the
// company and product tell the launcher which entries are older builds of it.
std::string completion_record(const Application &app, const std::string &identity_hex,
                              const std::u16string &company, const std::u16string &product,
                              const std::u16string &cache_template);

// Where a packed executable keeps its entries, from the completion record of `length` bytes at
// `record` (where the payload section's fields place it): none when the length is 0, a per-run
// executable. Throws Error when the record does not parse to its end or does not name exactly
// the payload's entries, in order and with their sizes: the launcher would never find an entry
// complete.
struct CacheInfo {
    std::u16string cache_template;
    std::string identity_hex;
};
std::optional<CacheInfo> read_cache_record(const unsigned char *record, uint64_t length,
                                           const std::vector<EntryInfo> &entries);

// The `list` lines that say how the executable starts: "mode: per-run", or
// "mode: cache", the entry's location as a template and the identity.
std::string start_mode_lines(const std::optional<CacheInfo> &cache);

} // namespace onefile

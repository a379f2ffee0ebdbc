/* The extract-once cache of an executable packed with `onefile-pack pack --cache`: what
 * onefile-pack builds into the executable and what the launcher writes and checks on disk.
 * Shared by both ends; docs/internals.md describes the whole of it.
 *
 * Completion record, little-endian, built by onefile-pack and embedded as it is; the launcher
 * writes the same bytes as the last file of a fresh entry and compares them on later starts:
 *   magic     4 bytes           "JQXC"
 *   identity  64 UTF-16 units   SHA-256 of the payload blob followed by the company and
 *                               product fields below, lower-case hex digits
 *   company   UTF-16 units, then one zero unit: the company name of the build
 *   product   UTF-16 units, then one zero unit: the product name of the build
 *   template  UTF-16 units, then one zero unit: where entries go (a path template)
 *   files     per entry record, in payload order (the main library first):
 *             name (UTF-16 units, then one zero unit, as in the payload stream), size (u64)
 *   end       one zero unit
 */
#ifndef ONEFILE_CACHE_FORMAT_H
#define ONEFILE_CACHE_FORMAT_H

#include <stddef.h>

#include <onefile/run_names.h>

/* The record's file name at the top of an entry; onefile-pack refuses an application file of
 * this name (in any letter case) at the top of a folder packed with --cache. */
#define ONEFILE_CACHE_RECORD_NAME ".onefile-complete"

/* Beside an entry, the launcher's siblings take the form
 *   <entry name>.onefile_<PID>_<TIME_US>_<RANDOM>        a start's own unpack
 *   <entry name>.onefile_<PID>_<TIME_US>_<RANDOM>.old    an entry that start set aside
 * (the middle part is that start's per-run directory name, include/onefile/run_names.h);
 * only these and per-run directories are ever deleted. */
#define ONEFILE_CACHE_ASIDE_SUFFIX ".old"

/* Where entries go unless --cache-dir says otherwise:
 * "{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}". */
#define ONEFILE_CACHE_DEFAULT_TEMPLATE                                                             \
    "{" ONEFILE_FIELD_CACHE_DIR "}\\{" ONEFILE_FIELD_COMPANY "}\\{" ONEFILE_FIELD_PRODUCT          \
    "}\\{" ONEFILE_FIELD_VERSION "}"

/* The longest folder name, in UTF-16 units. With --cache the company, product and version each
 * name a folder, and so does every level of the expanded template. */
constexpr size_t cache_folder_name_max_units = 255;

/* The sweep removes an entry only when its record names the same company and product as the
 * build that sweeps, and another identity: an older build of the same product. Several
 * products may share a cache folder. A record of the first format (magic "JQXR", without
 * company and product) is never removed. */

/* The record lies right behind the payload blob; its length is the field
 * cache_record_length of the build values in include/onefile/payload_format.h. */

constexpr unsigned char cache_record_magic[4] = {'J', 'Q', 'X', 'C'};
constexpr size_t cache_identity_units = 64;
/* The entry directory's name: the identity's first 16 digits (64 bits). The record holds the
 * whole identity, so that two builds whose names agree still never share files. */
constexpr size_t cache_entry_name_units = 16;
constexpr size_t cache_record_header_bytes = sizeof cache_record_magic + 2 * cache_identity_units;
/* The header with the longest company and product, zero units included. */
constexpr size_t cache_record_named_header_bytes =
    cache_record_header_bytes + 2 * 2 * (cache_folder_name_max_units + 1);

/* Every path the launcher composes below the cache folder fits its 4096-unit path buffers,
 * terminator included: the folder, "\" and the entry name, "." and a per-run directory name
 * (onefile_<PID, 10 digits at most>_<6 digits>_<11 characters>), then ".old", or "\" and an
 * entry record's name (at most 1023 units). onefile-pack bounds the template by this with the
 * longest folder a template starts with (MAX_PATH); the launcher checks the expanded folder
 * and falls back to a per-run directory where it does not fit. */
constexpr size_t cache_path_max_units = 4095;
constexpr size_t cache_root_max_units = 260;
constexpr size_t cache_per_run_name_max_units = onefile::run_name_max_units;

#endif

/*
 * Decides whether an application can be packed for the cache, and writes and reads back the record
 * that marks a complete cache entry. For a pack, the location and the entry names are checked, a
 * SHA-256 identity is derived from the blob and the names, and the record is built around that
 * identity. For inspection, the record is parsed against the payload's own entry list and turned
 * into the lines that describe the start mode. Writer and reader must keep the same field order
 * and the same zero-terminated UTF-16LE texts. No state is kept between calls; unusable input ends
 * in an exception.
 */
#include "cache.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include <onefile/cache_format.h>
#include <onefile/run_names.h>

#include "byte_order.hpp"
#include "error.hpp"
#include "names.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

// Folders that belong to the user: a template starts with one of them.
const char16_t *const user_roots[] = {u"" ONEFILE_FIELD_CACHE_DIR, u"" ONEFILE_FIELD_HOME,
                                      u"" ONEFILE_FIELD_TEMP};
// The only placeholders after the root: texts fixed at pack time, checked
// as folder names. Any other would change per run or carry separators.
const char16_t *const fixed_placeholders[] = {
    u"" ONEFILE_FIELD_COMPANY, u"" ONEFILE_FIELD_PRODUCT, u"" ONEFILE_FIELD_VERSION,
    u"" ONEFILE_FIELD_FILE_VERSION, u"" ONEFILE_FIELD_PRODUCT_VERSION};

// The levels after the root, backslashes included, leave room below the
// folder for an entry's sibling and the longest entry name in it, whatever
// the root expands to.
constexpr size_t max_expanded_levels_units =
    cache_path_max_units - cache_root_max_units -
    (1 + cache_entry_name_units + 1 + cache_per_run_name_max_units) - (1 + max_name_units);

char16_t ascii_upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// As the launcher matches placeholder names: ASCII letters in any case.
bool name_is(const std::u16string &name, const char16_t *known) {
    // Only the name is folded, so the known text must be upper case already. Both must end
    // together: a mere prefix such as PRODUCT does not match PRODUCT_VERSION.
    size_t i = 0;
    for (; i < name.size() && known[i] != u'\0'; ++i) {
        if (ascii_upper(name[i]) != known[i]) {
            return false;
        }
    }
    return i == name.size() && known[i] == u'\0';
}

// What Windows volumes hold in one folder name, beyond the characters.
std::optional<std::string> folder_length_problem(const std::u16string &name) {
    if (name.size() <= cache_folder_name_max_units) {
        return std::nullopt;
    }
    return "it is " + std::to_string(name.size()) +
           " UTF-16 units long; a folder name holds at most " +
           std::to_string(cache_folder_name_max_units);
}

void check_folder_name(const char *option, const std::u16string &text, const std::string &source) {
    // The first problem found is the one reported, as each later test runs only while there is
    // none. The source text is appended to the message unchanged.
    std::optional<std::string> problem = component_problem(text);
    if (!problem && text.find(u'/') != std::u16string::npos) {
        problem = "a slash is not allowed";
    }
    if (!problem) {
        problem = folder_length_problem(text);
    }
    if (problem) {
        throw UsageError(std::string(option) + " '" + printable(text) +
                         "': with --cache it names a folder: " + *problem + source);
    }
}

UsageError template_error(const std::u16string &text, const std::string &why) {
    return UsageError("--cache-dir '" + printable(text) + "': " + why);
}

// The closing zero unit is what separates neighbouring texts, so a text must not contain one
// itself. An empty text becomes a single zero unit.
void append_text(std::string &out, const std::u16string &text) {
    for (char16_t unit : text) {
        append_le<uint16_t>(out, unit);
    }
    append_le<uint16_t>(out, 0);
}

} // namespace

std::u16string check_cache_location(const CacheOptions &cache, const ExecutableTexts &texts,
                                    const TextSources &sources) {
    const std::u16string &company = texts.company;
    const std::u16string &product = texts.product;
    const std::u16string &version = texts.version;
    // These run before the template is read, since the levels below are built from the same three
    // texts and rely on them holding no separator.
    check_folder_name("--company", company, sources.company);
    check_folder_name("--product", product, sources.product);
    check_folder_name("--app-version", version, sources.version);
    std::optional<std::u16string> text = utf8_to_utf16(cache.dir_template);
    if (!text) {
        throw UsageError("--cache-dir: the text is not valid UTF-8");
    }
    if (text->empty()) {
        throw UsageError("--cache-dir: the template is empty (leave the option out for the "
                         "default, " ONEFILE_CACHE_DEFAULT_TEMPLATE ")");
    }
    // The root: one user folder, alone or followed by a backslash.
    bool rooted = false;
    size_t rest = 0;
    if (!text->empty() && (*text)[0] == u'{') {
        size_t close = text->find(u'}');
        if (close != std::u16string::npos) {
            std::u16string name = text->substr(1, close - 1);
            for (const char16_t *root : user_roots) {
                rooted = rooted || name_is(name, root);
            }
            rest = close + 1;
        }
    }
    // For {HOME}\x the closing brace is at index 5, so rest is 6 and must point at the backslash.
    // {HOME} alone passes with rest at the end, while {HOME}x is refused.
    if (!rooted || (rest < text->size() && (*text)[rest] != u'\\')) {
        throw template_error(*text,
                             "must start with {" ONEFILE_FIELD_CACHE_DIR "}, {" ONEFILE_FIELD_HOME
                             "} or {" ONEFILE_FIELD_TEMP "}, a folder that "
                             "belongs to the user");
    }
    // Every level after the root, as it will expand, is one folder name.
    std::u16string level;
    size_t expanded_units = 0;
    auto finish_level = [&]() {
        // The whole level is checked again although its parts passed: literal text and several
        // placeholders can join into one name, such as {PRODUCT}-{VERSION}, that is too long or
        // otherwise unusable.
        std::optional<std::string> problem = component_problem(level);
        if (!problem) {
            problem = folder_length_problem(level);
        }
        if (problem) {
            throw template_error(*text, "the level '" + printable(level) + "': " + *problem);
        }
        // The 1 is the backslash before the level. With company Acme and product Tool,
        // \{COMPANY}\{PRODUCT} counts 1 + 4 + 1 + 4 = 10 units.
        expanded_units += 1 + level.size();
        level.clear();
    };
    // The condition tests rest, not i: a template that is only a root skips the loop, and any
    // other leaves it through the break at i == size. That extra pass past the last unit finishes
    // the final level, which no backslash ends.
    for (size_t i = rest + 1; rest < text->size(); ++i) {
        if (i == text->size() || (*text)[i] == u'\\') {
            finish_level();
            if (i == text->size()) {
                break;
            }
            continue;
        }
        char16_t unit = (*text)[i];
        if (unit == u'}') {
            throw template_error(*text, "a '}' closes no placeholder");
        }
        if (unit == u'/') {
            throw template_error(*text, "a slash is not allowed; levels are separated by '\\'");
        }
        if (unit != u'{') {
            level += unit;
            continue;
        }
        // Searching for either brace makes a second '{' before the '}' count as an unclosed
        // placeholder instead of becoming part of the name.
        size_t close = text->find_first_of(u"{}", i + 1);
        if (close == std::u16string::npos || (*text)[close] != u'}') {
            throw template_error(*text, "a '{' is not closed");
        }
        std::u16string name = text->substr(i + 1, close - i - 1);
        if (name_is(name, u"" ONEFILE_FIELD_COMPANY)) {
            level += company;
        } else if (name_is(name, u"" ONEFILE_FIELD_PRODUCT)) {
            level += product;
        } else {
            bool fixed = false;
            for (const char16_t *known : fixed_placeholders) {
                fixed = fixed || name_is(name, known);
            }
            if (!fixed) {
                std::u16string allowed;
                const size_t count = std::size(fixed_placeholders);
                for (size_t k = 0; k < count; ++k) {
                    allowed += k == 0 ? u"{" : k + 1 == count ? u" and {" : u", {";
                    allowed += fixed_placeholders[k];
                    allowed += u'}';
                }
                throw template_error(*text, "{" + printable(name) +
                                                "} is not allowed after the first level: only " +
                                                printable(allowed) + " are");
            }
            // Every fixed placeholder other than the company and the product expands to the one
            // version text. A new entry in fixed_placeholders with another value needs a branch of
            // its own above.
            level += version;
        }
        // Continues at the closing brace, which the loop's increment then steps over; otherwise it
        // would be refused as a stray '}'.
        i = close;
    }
    if (expanded_units > max_expanded_levels_units) {
        throw template_error(*text, "the levels after the first expand to " +
                                        std::to_string(expanded_units) + " UTF-16 units; at most " +
                                        std::to_string(max_expanded_levels_units) + " fit");
    }
    // The template goes back unexpanded; the expansion above served only to check and measure it.
    return *text;
}

// Compares only the top level of each entry, case-folded, because the record's name matters
// directly in the entry's folder and not deeper. For the message, path app/x/y.dll with relative
// x/y.dll yields app/ plus x.
void check_record_name_is_free(const Application &app) {
    const std::u16string reserved = case_fold(u"" ONEFILE_CACHE_RECORD_NAME);
    for (const Entry &entry : app.entries) {
        // A folder of that name keeps the record from being written as well.
        if (case_fold(entry.name.substr(0, entry.name.find(u'\\'))) == reserved) {
            // The application folder as given, then the top level below it.
            const std::string top =
                entry.path.substr(0, entry.path.size() - entry.relative.size()) +
                entry.relative.substr(0, entry.relative.find('/'));
            throw Error(printable_bytes(top) +
                        ": the name is reserved for the launcher's completion record with "
                        "--cache");
        }
    }
}

std::string build_identity(const BlobInfo &blob, const std::u16string &company,
                           const std::u16string &product) {
    // Works on a copy of the hash state, so the names extend the blob's hash without the blob
    // being hashed again and without changing the caller's BlobInfo.
    Sha256 context = blob.blob_hash;
    std::string names;
    // The zero unit after each name keeps the boundary in the hash: AB with C and A with BC give
    // different identities.
    append_text(names, company);
    append_text(names, product);
    context.update(names.data(), names.size());
    uint8_t digest[Sha256::digest_bytes];
    context.digest(digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

// The field order here is the one read_cache_record expects, and the files follow in the order of
// app.entries. The identity has no terminator, as its length is fixed. A file a.dll takes 5 * 2 +
// 2 bytes for its name and 8 for its size, 20 in all. The last zero unit stands where another name
// would begin.
std::string completion_record(const Application &app, const std::string &identity_hex,
                              const std::u16string &company, const std::u16string &product,
                              const std::u16string &cache_template) {
    std::string record(reinterpret_cast<const char *>(cache_record_magic),
                       sizeof cache_record_magic);
    for (char digit : identity_hex) {
        append_le<uint16_t>(record, static_cast<char16_t>(digit));
    }
    append_text(record, company);
    append_text(record, product);
    append_text(record, cache_template);
    for (const Entry &entry : app.entries) {
        append_text(record, entry.name);
        append_le<uint64_t>(record, entry.size);
    }
    append_le<uint16_t>(record, 0);
    return record;
}

std::optional<CacheInfo> read_cache_record(const unsigned char *record, uint64_t length,
                                           const std::vector<EntryInfo> &entries) {
    if (length == 0) {
        return std::nullopt;
    }
    auto damaged = [](const std::string &why) { return Error("damaged cache record: " + why); };
    uint64_t offset = 0;
    auto take = [&](uint64_t bytes) {
        // offset never exceeds length, so the subtraction cannot wrap, whereas offset + bytes
        // could. Every read goes through here, which bounds them all.
        if (bytes > length - offset) {
            throw damaged("it is cut off");
        }
        const unsigned char *at = record + offset;
        offset += bytes;
        return at;
    };
    auto read_text = [&]() {
        std::u16string text;
        // A text without its zero unit runs into the end of the record, where take throws, so the
        // loop always ends.
        for (char16_t unit; (unit = load_le<uint16_t>(take(2))) != 0;) {
            text += unit;
        }
        return text;
    };
    if (std::memcmp(take(sizeof cache_record_magic), cache_record_magic,
                    sizeof cache_record_magic) != 0) {
        throw damaged("no magic");
    }
    CacheInfo info;
    for (size_t i = 0; i < cache_identity_units; ++i) {
        char16_t unit = load_le<uint16_t>(take(2));
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) {
            throw damaged("its identity is not a hex SHA-256");
        }
        info.identity_hex += static_cast<char>(unit);
    }
    // Both names are read only to move offset past them; their values are not compared with
    // anything.
    read_text(); // company
    read_text(); // product
    info.cache_template = read_text();
    for (const EntryInfo &entry : entries) {
        // The name must be read before the size, which the left-to-right evaluation of || ensures.
        // A record with too few files fails here as well: its end marker reads as an empty name,
        // which differs from the expected one.
        if (read_text() != entry.name || load_le<uint64_t>(take(8)) != entry.size) {
            throw damaged("it does not name the payload's files (first differing: '" +
                          printable(entry.name) + "')");
        }
    }
    if (load_le<uint16_t>(take(2)) != 0) {
        throw damaged("it names more files than the payload holds");
    }
    if (offset != length) {
        throw damaged("bytes follow its end");
    }
    return info;
}

std::string start_mode_lines(const std::optional<CacheInfo> &info) {
    if (!info) {
        return "mode: per-run\n";
    }
    // The location shows the template with its placeholders unexpanded, since their values depend
    // on the user who runs the executable. The folder below it is named by the leading digits of
    // the identity; the full identity follows on its own line.
    return "mode: cache\nlocation: " + printable(info->cache_template) + "\\" +
           info->identity_hex.substr(0, cache_entry_name_units) +
           "\nidentity: " + info->identity_hex + "\n";
}

} // namespace onefile

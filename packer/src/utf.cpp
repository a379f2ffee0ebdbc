/*
 * Converts between UTF-8 and UTF-16 and turns names into text that can be shown in a message.
 * decode_utf8 and walk_utf16 are the two readers, and append_utf8 is the shared writer. The
 * callers differ in what they do with malformed input: the plain conversions return no value, the
 * generalized one keeps unpaired surrogates, and the printable ones write escapes.
 */
#include "utf.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "error.hpp"

namespace onefile {

// Copied into a string at once, because a later strerror call may overwrite the text it returned.
std::string errno_text(int error_number) {
    return std::strerror(error_number);
}

// Covers the C0 controls, DEL and the C1 controls, 0x80 to 0x9F.
bool is_control_character(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

namespace {

// Decodes one code point at text[i]; advances i. -1 on malformed input.
long decode_utf8(std::string_view text, size_t &i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and fail
    // the comparisons below. The index i must be below the text's size on entry.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    int length;
    long cp;
    long minimum;
    // The lead byte gives the length and the first bits. The minimum is the smallest code point
    // that needs this length, and serves to refuse overlong forms later.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    if (i + length > text.size()) {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            return -1;
        }
        // Each continuation byte adds 6 bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, such as C0 AF for '/', values beyond Unicode, and encoded
    // surrogates. i is still unchanged here, as it moves only on success.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    i += length;
    return cp;
}

// Does not refuse surrogates: 0xD800 comes out as ED A0 80. utf16_to_generalized_utf8 depends on
// that.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_escape(std::string &out, unsigned value, const char *format) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

// Control characters, and the bidirectional controls, which would reorder
// what a terminal shows around them (a name "\u202Etxt.exe" shows as
// "exe.txt").
bool must_escape(uint32_t cp) {
    return is_control_character(cp) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no code point takes more UTF-16 units than UTF-8 bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        long cp = decode_utf8(text, i);
        if (cp < 0) {
            return std::nullopt;
        }
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, which gives
            // D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

namespace {

// Walks UTF-16 text; calls emit(code point) for valid units and bad(unit)
// for unpaired surrogates.
template <typename Emit, typename Bad>
void walk_utf16(std::u16string_view text, Emit emit, Bad bad) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t u = text[i];
        // A high surrogate counts as half of a pair only if a low one follows; at the end of the
        // text it falls through to bad().
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            emit(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            bad(u);
        } else {
            emit(u);
        }
    }
}

} // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ok = true;
    // The walk goes on after a bad unit, but the flag makes the partial result be dropped.
    walk_utf16(
        text, [&](uint32_t cp) { append_utf8(out, cp); }, [&](uint32_t) { ok = false; });
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::string utf16_to_generalized_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto append = [&](uint32_t value) { append_utf8(out, value); };
    // The same function serves both callbacks, so an unpaired surrogate is encoded like any other
    // value.
    walk_utf16(text, append, append);
    return out;
}

std::string printable(std::u16string_view text) {
    std::string out;
    walk_utf16(
        text,
        [&](uint32_t cp) {
            if (must_escape(cp)) {
                append_escape(out, cp, "\\u%04X");
            } else {
                append_utf8(out, cp);
            }
        },
        [&](uint32_t unit) { append_escape(out, unit, "\\u%04X"); });
    return out;
}

std::string printable_bytes(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        // Kept because the bytes of a good character are copied from here, and a bad one is
        // escaped from here.
        size_t start = i;
        long cp = decode_utf8(bytes, i);
        if (cp < 0) {
            append_escape(out, static_cast<unsigned char>(bytes[start]), "\\x%02X");
            // Steps over a single byte, so that decoding resumes at the next one: E2 82 followed
            // by 'x' shows as \xE2\x82x, with the 'x' kept.
            i = start + 1;
        } else if (must_escape(static_cast<uint32_t>(cp))) {
            append_escape(out, static_cast<unsigned>(cp), "\\u%04X");
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

} // namespace onefile

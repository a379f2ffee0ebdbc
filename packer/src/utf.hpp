// UTF-8 <-> UTF-16 conversion and printable forms of names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace onefile {

// The control characters: C0, DEL and C1 (U+0000-U+001F, U+007F-U+009F).
bool is_control_character(uint32_t cp);

// Strict UTF-8 to UTF-16: none on malformed input (overlong forms, surrogates
// encoded in UTF-8, code points above U+10FFFF, truncated sequences).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8: none when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 that keeps each unpaired surrogate as the three bytes of its value (the
// generalized form), so that any text Windows reports comes through whole.
std::string utf16_to_generalized_utf8(std::u16string_view text);

// A form of a UTF-16 text that is safe to print on one line: valid text as
// UTF-8, control characters, bidirectional controls and unpaired surrogates
// as \uXXXX.
std::string printable(std::u16string_view text);

// A form of 8-bit file-system bytes that is safe to print on one line: valid
// UTF-8 unchanged, control characters and bidirectional controls as \uXXXX,
// invalid bytes as \xHH.
std::string printable_bytes(std::string_view bytes);

} // namespace onefile

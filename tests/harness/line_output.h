// Line-oriented output shared by the harness and the test libraries. Every line is ASCII:
// wide text is written as a token in which the units U+0021 to U+007E other than '%' stand
// for themselves and every other unit is '%' followed by four hex digits, so that blanks,
// line ends, non-ASCII text and unpaired surrogates survive the trip to the host intact,
// and an empty text is an empty token. Byte streams are written as plain hex.
#pragma once

#include <windows.h>

#include <string>

inline void append_wide_token(std::string &line, const wchar_t *text, size_t length) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        unsigned unit = static_cast<unsigned short>(text[i]);
        if (unit > 0x20 && unit < 0x7f && unit != '%') {
            line += static_cast<char>(unit);
        } else {
            line += '%';
            for (int shift = 12; shift >= 0; shift -= 4) {
                line += digits[(unit >> shift) & 0xf];
            }
        }
    }
}

inline void append_wide_token(std::string &line, const std::wstring &text) {
    append_wide_token(line, text.data(), text.size());
}

inline void append_hex_bytes(std::string &line, const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        line += digits[byte >> 4];
        line += digits[byte & 0xf];
    }
}

// Writes with WriteFile, not through the runtime's streams: nothing is buffered, so a line is
// visible to a reader at once, and nothing translates line ends. A missing handle makes this
// a no-op, which suits a process started without standard handles.
inline void write_line(HANDLE handle, std::string line) {
    line += '\n';
    const char *data = line.data();
    DWORD left = static_cast<DWORD>(line.size());
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, left, &written, nullptr) || written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
}

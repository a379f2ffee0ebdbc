/*
 * Turns strings into the forms that the harness and Windows programs take, turns reported forms
 * back, and moves whole files between disk and memory. The free functions share no state and can
 * be called in any order; TempDir alone holds something, a folder that lives as long as the
 * object. Bad UTF-8 and files that cannot be opened end in std::runtime_error.
 */
#include "support/host/text.hpp"

#include "utf.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::u16string utf16(const std::string &text) {
    std::optional<std::u16string> converted = onefile::utf8_to_utf16(text);
    if (!converted) {
        throw std::runtime_error("not UTF-8: " + onefile::printable_bytes(text));
    }
    return *converted;
}

std::string utf8(const std::u16string &text) {
    return onefile::utf16_to_generalized_utf8(text);
}

std::string harness_text(const std::string &text) {
    // An empty text is not plain and becomes "hex:" alone, so the result is never empty. The colon
    // is outside the plain set, so no text passed as it is can look like hex; "a b" becomes
    // "hex:612062".
    const bool plain = !text.empty() &&
                       text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij"
                                              "klmnopqrstuvwxyz0123456789_.-") == std::string::npos;
    if (plain) {
        return text;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex = "hex:";
    // Unsigned, because a byte above 0x7F could otherwise be negative and index before the digits.
    for (unsigned char byte : text) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

std::u16string decode_token(const std::string &token) {
    std::u16string text;
    for (size_t i = 0; i < token.size(); ++i) {
        // A '%' with fewer than four characters after it stands for itself. "%0041" just fits (0 +
        // 5 <= 5) and gives the one unit 0x0041.
        if (token[i] == '%' && i + 5 <= token.size()) {
            text += static_cast<char16_t>(std::stoul(token.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            // Through unsigned char, so that byte 0xE9 becomes 0x00E9 and not a sign-extended
            // 0xFFE9.
            text += static_cast<char16_t>(static_cast<unsigned char>(token[i]));
        }
    }
    return text;
}

std::string decode_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::vector<std::pair<std::string, std::string>> report_lines(const std::string &report) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // std::getline takes off only the '\n'; the '\r' of a Windows line end would stay in the
        // last field.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t blank = line.find(' ');
        // Without a blank the whole line is the label and the rest is empty; "exit 3 ok" gives
        // "exit" and "3 ok".
        lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return lines;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::map<std::string, std::string> tree_contents(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            tree[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
        }
    }
    return tree;
}

void write_file(const fs::path &path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "onefile-test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so path_ is taken from the pattern
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports no failure by throwing, which would end the program
    // from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

} // namespace test_support

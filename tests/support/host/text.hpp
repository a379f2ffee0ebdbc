// Texts and files of the host-side tests: UTF-8 and UTF-16, the harness's tokens and hex,
// whole-file reads and writes, and temporary folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Onefile-pack's conversions (packer/src/utf.hpp). Throws on what is not UTF-8.
std::u16string utf16(const std::string &utf8);
// A lone surrogate becomes its own three bytes, as Windows' conversions keep it.
std::string utf8(const std::u16string &text);

// A text for the harness: "hex:" and its UTF-8 in hex, so that nothing depends on how Wine turns
// the host's argument strings into a Windows command line; a text of letters, digits and "_.-"
// alone goes as it is, so that the longest values still fit the harness's command line.
std::string harness_text(const std::string &utf8);
// The harness's and the test application's tokens: '%' and four hex digits stand for one
// UTF-16 unit, every other byte for itself.
std::u16string decode_token(const std::string &token);
std::string decode_hex(const std::string &hex);
std::string hex32(std::uint32_t value); // "0x0000002A"

// The lines of a report, each split at its first blank into label and rest.
std::vector<std::pair<std::string, std::string>> report_lines(const std::string &report);

std::string read_file(const fs::path &path);
// Every regular file below `root`: '/'-separated relative path -> content.
std::map<std::string, std::string> tree_contents(const fs::path &root);
// Makes the containing folders first.
void write_file(const fs::path &path, std::string_view bytes);

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const {
        return path_;
    }
    fs::path operator/(const std::string &relative) const {
        return path_ / relative;
    }

  private:
    fs::path path_;
};

} // namespace test_support

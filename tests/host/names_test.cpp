// Entry names, command-line values and the generated build files.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "build.hpp"
#include "byte_order.hpp"
#include "error.hpp"
#include "names.hpp"
#include "resources.hpp"
#include "support.hpp"
#include "utf.hpp"

namespace onefile {
namespace {

TEST(EntryName, AcceptsPlainRelativeNamesAndUsesBackslashes) {
    const std::pair<const char *, std::u16string> cases[] = {
        {"tarvolinde.dll", u"tarvolinde.dll"},
        {"data/colours/palette.txt", u"data\\colours\\palette.txt"},
        {"Grüße/中文.txt", u"Grüße\\中文.txt"},
        {"😀.bin", u"😀.bin"},
        {".hidden", u".hidden"},
        {"a..b", u"a..b"},
        {"CONSOLE.txt", u"CONSOLE.txt"},
        {"COM10", u"COM10"},
        {"con2.txt", u"con2.txt"},
        {"LPT0", u"LPT0"},
    };
    for (const auto &[relative, expected] : cases) {
        std::u16string name;
        EXPECT_EQ(entry_name_problem(relative, name), std::nullopt) << relative;
        EXPECT_EQ(name, expected) << relative;
    }
}

TEST(EntryName, RefusesWhatWindowsCannotHold) {
    const std::pair<std::string, const char *> cases[] = {
        {"", "empty"},
        {"/abs/x.dll", "absolute"},
        {"C:/x", "drive-qualified"},
        {"a/./b", "'.' and '..'"},
        {"a/../b", "'.' and '..'"},
        {"..", "'.' and '..'"},
        {"a//b", "empty path level"},
        {"dir/", "empty path level"},
        {"a<b", "'<'"},
        {"a>b", "'>'"},
        {"ab:c", "':'"},
        {"a:b", "drive-qualified"},
        {"a\"b", "'\"'"},
        {"a|b", "'|'"},
        {"a?b", "'?'"},
        {"a*b", "'*'"},
        {"tab\there", "control character"},
        {std::string("nul\x01", 4), "control character"},
        {"back\\slash", "backslash"},
        {"trailing.", "end in a dot or a space"},
        {"trailing ", "end in a dot or a space"},
        {"dir./x", "end in a dot or a space"},
        {"CON", "device name"},
        {"con.txt", "device name"},
        {"sub/Nul.tar.gz", "device name"},
        {"aux .txt", "device name"},
        {"PRN", "device name"},
        {"COM1", "device name"},
        {"lpt9.log", "device name"},
        {"COM\u00b9", "device name"},
        {"CONOUT$", "device name"},
        {"bad\xff.txt", "not valid UTF-8"},
        {"\xed\xa0\x80", "not valid UTF-8"},
        {std::string(1024, 'x'), "1024 UTF-16 units"},
        {std::string(500, 'x') + "/" + std::string(523, 'y'), "1024 UTF-16 units"},
    };
    for (const auto &[relative, expected] : cases) {
        std::u16string name;
        std::optional<std::string> problem = entry_name_problem(relative, name);
        ASSERT_TRUE(problem.has_value()) << relative;
        EXPECT_NE(problem->find(expected), std::string::npos) << relative << ": " << *problem;
    }
}

TEST(EntryName, LongestNameFits) {
    std::u16string name;
    EXPECT_EQ(entry_name_problem(std::string(1023, 'x'), name), std::nullopt);
    // 1023 units with a character outside the BMP counted as two units.
    EXPECT_EQ(entry_name_problem(std::string(1021, 'x') + "😀", name), std::nullopt);
    EXPECT_TRUE(entry_name_problem(std::string(1022, 'x') + "😀", name).has_value());
}

TEST(EntryName, CaseFoldingMatchesWindowsIdeaOfSameName) {
    EXPECT_EQ(case_fold(u"Data\\Readme.TXT"), case_fold(u"data\\README.txt"));
    EXPECT_EQ(case_fold(u"ÄÖÜ"), case_fold(u"äöü"));
    EXPECT_NE(case_fold(u"a"), case_fold(u"b"));
    EXPECT_EQ(case_fold(u"σ"), case_fold(u"Σ"));
    EXPECT_EQ(case_fold(u"ǆ"), case_fold(u"Ǆ"));
}

TEST(EntryName, CaseFoldingKeepsApartWhatWindowsKeepsApart) {
    // Letters that full case folding (or a round trip through the capital)
    // makes equal, but that Windows' upper-case table keeps as they are.
    const std::pair<std::u16string, std::u16string> pairs[] = {
        {u"ς", u"σ"},      // final and medial sigma
        {u"ı", u"i"},      // dotless and dotted i
        {u"\u212A", u"k"}, // Kelvin sign and k
        {u"µ", u"μ"},      // micro sign and mu
        {u"ǅ", u"ǆ"},      // title-case and lower-case dz with caron
        {u"ſ", u"s"},      // long s
    };
    for (const auto &[a, b] : pairs) {
        EXPECT_NE(case_fold(a), case_fold(b)) << printable(a) << " " << printable(b);
    }
}

TEST(EntryName, OrderIsOrdinalOverUtf16Units) {
    // Upper case before lower case, and a surrogate pair (U+1F600) before
    // U+FF21, as UTF-16 units compare and unlike code points.
    EXPECT_TRUE(entry_order_less(u"Zebra", u"apple"));
    EXPECT_TRUE(entry_order_less(u"😀", u"Ａ"));
    // Names are compared with their backslashes: "a0" before "a\b", where a
    // '/'-separated order would put "a/b" first.
    EXPECT_TRUE(entry_order_less(u"a0", u"a\\b"));
}

TEST(Version, AcceptsFourNumbersUpTo65535) {
    EXPECT_EQ(parse_version("1.0.0.0"), (std::array<unsigned, 4>{1, 0, 0, 0}));
    EXPECT_EQ(parse_version("65535.65535.0.12"), (std::array<unsigned, 4>{65535, 65535, 0, 12}));
    EXPECT_EQ(parse_version("10.200.0.40"), (std::array<unsigned, 4>{10, 200, 0, 40}));
}

TEST(Version, RefusesEverythingElse) {
    for (const char *text : {"",          "1",           "1.0",      "1.0.0",
                             "1.0.0.0.0", "1.0.0.65536", "1.0.0.-1", "a.b.c.d",
                             "1..0.0",    ".1.0.0",      "1.0.0.0.", " 1.0.0.0",
                             "1.0.0.0 ",  "1.0.0.0x",    "+1.0.0.0", "1.0.0.9999999999",
                             "01.2.3.4",  "1.02.3.4",    "1.2.3.00", "1.2.0003.4"}) {
        EXPECT_THROW(parse_version(text), UsageError) << text;
    }
}

TEST(Utf, RoundTripsAndRefusesMalformedInput) {
    std::string text = "Grüße 中文 😀";
    auto wide = utf8_to_utf16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, u"Grüße 中文 😀");
    EXPECT_EQ(utf16_to_utf8(*wide), text);
    EXPECT_FALSE(utf8_to_utf16("\xc0\xaf"));         // overlong '/'
    EXPECT_FALSE(utf8_to_utf16("\xf4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(utf8_to_utf16("\xe4\xb8"));         // cut off
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800))));
    // Unpaired surrogates on either side of a pair keep their own three bytes.
    EXPECT_EQ(
        utf16_to_generalized_utf8(std::u16string(1, char16_t(0xDC00)) + *wide + char16_t(0xD800)),
        "\xed\xb0\x80" + text + "\xed\xa0\x80");
    EXPECT_EQ(printable(std::u16string(u"a\tb") + char16_t(0xDC00)), "a\\u0009b\\uDC00");
    EXPECT_EQ(printable_bytes("a\xff\n"), "a\\xFF\\u000A");
}

TEST(Utf, PrintableFormsEscapeBidirectionalControls) {
    // Each would reorder what a terminal shows around it.
    for (char16_t control : {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066,
                             0x2067, 0x2068, 0x2069}) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(control));
        const std::u16string text = std::u16string(1, control) + u"txt.exe";
        EXPECT_EQ(printable(text), std::string(escaped) + "txt.exe");
        EXPECT_EQ(printable_bytes(*utf16_to_utf8(text)), std::string(escaped) + "txt.exe");
    }
    // Neighbours that are not controls stay as they are.
    EXPECT_EQ(printable(u"\u2010\u2065\u206A"), "\u2010\u2065\u206A");
}

// The leaves of a resource section: (type, id, language) -> the data its entry points at, read
// back through the section's RVA.
std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::string>
resource_leaves(const std::string &section, uint32_t rva) {
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::string> leaves;
    for (const test::ResourceLeaf &leaf :
         test::resource_leaves(section, 0, [rva](uint32_t data) { return data - uint64_t{rva}; })) {
        leaves[{leaf.type, leaf.name, leaf.language}] = section.substr(leaf.data, leaf.size);
    }
    return leaves;
}

using test::utf16le;

TEST(GeneratedFiles, ResourcesCarryTheTextsTheManifestAndTheIcon) {
    ExecutableTexts texts;
    texts.company = u"Quarbel \"Q\" \\ Grüße 😀";
    texts.product = u"Tarvolinde";
    texts.version = u"1.2.3.4";
    texts.version_numbers = {1, 2, 3, 4};
    // Two images of an .ico file, 3 and 5 bytes, behind its header and directory.
    std::string icon("\0\0\1\0\2\0", 6);
    for (auto [size, offset] : {std::pair<uint32_t, uint32_t>{3, 38}, {5, 41}}) {
        std::string entry(8, '\x10');
        append_le<uint32_t>(entry, size);
        append_le<uint32_t>(entry, offset);
        icon += entry;
    }
    icon += "abcdefgh";
    const uint32_t rva = 0x123000;
    const std::string section = resource_section(texts, icon, "", rva);
    EXPECT_EQ(section.size(), resource_section(texts, icon, "", 0).size());
    auto leaves = resource_leaves(section, rva);
    ASSERT_EQ(leaves.size(), 5u);
    EXPECT_EQ((leaves[{3, 1, 0x409}]), "abc");
    EXPECT_EQ((leaves[{3, 2, 0x409}]), "defgh");
    const std::string group = leaves[{14, 1, 0x409}];
    ASSERT_EQ(group.size(), 6u + 2 * 14);
    EXPECT_EQ(load_le<uint16_t>(group, 4), 2u);
    EXPECT_EQ(load_le<uint32_t>(group, 6 + 8), 3u);  // the first image's size
    EXPECT_EQ(load_le<uint16_t>(group, 6 + 12), 1u); // and its id
    EXPECT_EQ(load_le<uint16_t>(group, 20 + 12), 2u);
    EXPECT_EQ((leaves[{24, 1, 0x409}]), application_manifest());

    const std::string version = leaves[{16, 1, 0x409}];
    EXPECT_EQ(load_le<uint16_t>(version, 0), version.size());
    std::string fixed;
    for (uint32_t field :
         {0xFEEF04BDu, 0x00010000u, 0x00010002u, 0x00030004u, 0x00010002u, 0x00030004u}) {
        append_le<uint32_t>(fixed, field);
    }
    EXPECT_NE(version.find(fixed), std::string::npos);
    for (const auto &[key, value] :
         {std::pair<std::u16string, std::u16string>{u"CompanyName", texts.company},
          {u"FileDescription", texts.product},
          {u"FileVersion", texts.version},
          {u"ProductName", texts.product},
          {u"ProductVersion", texts.version}}) {
        // Key, its zero unit and the pad to a multiple of 4, then the value and its zero unit.
        const size_t at = version.find(utf16le(key) + std::string(2, '\0'));
        ASSERT_NE(at, std::string::npos) << utf16le(key);
        const size_t value_at = (at + 2 * key.size() + 2 + 3) / 4 * 4;
        EXPECT_EQ(version.substr(value_at, 2 * value.size() + 2),
                  utf16le(value) + std::string(2, '\0'));
        EXPECT_EQ(load_le<uint16_t>(version, at - 4), value.size() + 1); // wValueLength
    }
    // "Translation", its zero unit and 2 pad bytes, then the language and the code page.
    EXPECT_NE(version.find(utf16le(u"Translation") + std::string(4, '\0') + "\x09\x04\xB0\x04"),
              std::string::npos);
    // Without an icon: the version block and the manifest only.
    EXPECT_EQ(resource_leaves(resource_section(texts, "", "", rva), rva).size(), 2u);
}

TEST(GeneratedFiles, ManifestSaysWhatTheLauncherNeeds) {
    std::string manifest = application_manifest();
    for (const char *needle :
         {"asInvoker", "longPathAware", "Microsoft.Windows.Common-Controls",
          "e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
          "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
          "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
}

} // namespace
} // namespace onefile

#include "names.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <onefile/entry_names.h>

#include "utf.hpp"

namespace onefile {

namespace {

locale_t utf8_ctype() {
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) {
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        }
        return l;
    }();
    return locale;
}

} // namespace

std::optional<std::string> component_problem(std::u16string_view component) {
    // Inside a packed name a backslash would split this level in two on Windows.
    if (component.find(u'\\') != std::u16string_view::npos) {
        return "a backslash is not allowed inside a file name (it separates levels on "
               "Windows)";
    }
    switch (level_fault(component.data(), component.size())) {
    case NameFault::none:
        return std::nullopt;
    case NameFault::empty_level:
        return "empty path level";
    case NameFault::dot_level:
        return "'.' and '..' levels are not allowed";
    case NameFault::control_character:
        return "a control character is not allowed in Windows file names";
    case NameFault::reserved_character: {
        const char16_t c = *std::find_if(component.begin(), component.end(),
                                         [](char16_t unit) { return is_reserved_unit(unit); });
        return std::string("the character '") + static_cast<char>(c) +
               "' is not allowed in Windows file names";
    }
    case NameFault::trailing_dot_or_space:
        return "Windows file names cannot end in a dot or a space";
    case NameFault::device_name:
        return "'" + printable(component.substr(0, component.find(u'.'))) +
               "' is a reserved device name on Windows";
    }
    return std::nullopt;
}

std::optional<std::string> entry_name_problem(std::string_view relative_path,
                                              std::u16string &name) {
    name.clear();
    if (relative_path.empty()) {
        return "the name is empty";
    }
    if (relative_path.front() == '/') {
        return "the name is absolute; it must be relative to the application folder";
    }
    std::optional<std::u16string> wide = utf8_to_utf16(relative_path);
    if (!wide) {
        return "the name is not valid UTF-8, so it has no Windows form";
    }
    if (wide->size() > 1 && (*wide)[1] == u':') {
        return "the name is drive-qualified; it must be relative to the application folder";
    }
    size_t start = 0;
    while (true) {
        size_t end = wide->find(u'/', start);
        std::u16string_view component(wide->data() + start,
                                      (end == std::u16string::npos ? wide->size() : end) - start);
        if (auto problem = component_problem(component)) {
            return problem;
        }
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    if (wide->size() > max_name_units) {
        return "the name is " + std::to_string(wide->size()) + " UTF-16 units long; at most " +
               std::to_string(max_name_units) + " fit";
    }
    for (char16_t &c : *wide) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    name = std::move(*wide);
    return std::nullopt;
}

std::u16string case_fold(std::u16string_view name) {
    std::u16string out(name);
    locale_t locale = utf8_ctype();
    for (char16_t &c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF) && locale != static_cast<locale_t>(0)) {
            // Windows' upper-case table leaves out the letters that are not
            // the lower-case form of their capital (final sigma, dotless i,
            // micro sign, long s, title-case digraphs): ς and σ, or µ and μ,
            // are different names there.
            const wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
            if (upper < 0x10000 && towlower_l(upper, locale) == static_cast<wint_t>(c)) {
                c = static_cast<char16_t>(upper);
            }
        }
    }
    return out;
}

} // namespace onefile

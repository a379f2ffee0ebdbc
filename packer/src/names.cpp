#include "names.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "utf.hpp"

namespace onefile {

namespace {

bool ascii_iequal(std::u16string_view a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char16_t c = a[i];
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (c != static_cast<unsigned char>(b[i])) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

bool is_device_name(std::u16string_view component) {
    // Windows treats the part before the first dot, without trailing spaces,
    // as the device: "con", "CON.txt", "Nul .tar.gz" all name a device.
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') {
        base.remove_suffix(1);
    }
    static const char *const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *name : fixed) {
        if (ascii_iequal(base, name)) {
            return true;
        }
    }
    if (base.size() == 4 &&
        (ascii_iequal(base.substr(0, 3), "COM") || ascii_iequal(base.substr(0, 3), "LPT"))) {
        char16_t digit = base[3];
        // COM1-COM9, LPT1-LPT9, and the superscript digits ¹ ² ³ Windows also accepts.
        return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
               digit == u'\u00B3';
    }
    return false;
}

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
    if (component.empty()) {
        return "empty path level";
    }
    if (component == u"." || component == u"..") {
        return "'.' and '..' levels are not allowed";
    }
    for (char16_t c : component) {
        if (c < 0x20) {
            return "a control character is not allowed in Windows file names";
        }
        switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return std::string("the character '") + static_cast<char>(c) +
                   "' is not allowed in Windows file names";
        case u'\\':
            return "a backslash is not allowed inside a file name (it separates levels on "
                   "Windows)";
        default:
            break;
        }
    }
    if (component.back() == u'.' || component.back() == u' ') {
        return "Windows file names cannot end in a dot or a space";
    }
    if (is_device_name(component)) {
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
        return "the name is " + std::to_string(wide->size()) +
               " UTF-16 units long; at most 1023 fit";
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
            wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
            if (upper < 0x10000) {
                c = static_cast<char16_t>(upper);
            }
        }
    }
    return out;
}

} // namespace onefile

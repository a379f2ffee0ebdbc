/*
 * Checks whether relative paths can be Windows file names, turns them into entry names, and builds
 * the key by which names are compared. entry_name_problem converts the path to UTF-16 and passes
 * it level by level to component_problem, which can also be used alone for a single file name.
 * Both return the reason for a refusal, so an empty optional means success.
 */
#include "names.hpp"

#include <algorithm>

#include <onefile/entry_names.h>

#include "platform.hpp"
#include "utf.hpp"

namespace onefile {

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
        // Dereferencing is valid because level_fault has just reported a reserved character, so
        // the search finds one.
        const char16_t c = *std::find_if(component.begin(), component.end(),
                                         [](char16_t unit) { return is_reserved_unit(unit); });
        return std::string("the character '") + static_cast<char>(c) +
               "' is not allowed in Windows file names";
    }
    case NameFault::trailing_dot_or_space:
        return "Windows file names cannot end in a dot or a space";
    case NameFault::device_name:
        // For "NUL.txt" the message names 'NUL'; without a dot the whole component is shown.
        return "'" + printable(component.substr(0, component.find(u'.'))) +
               "' is a reserved device name on Windows";
    }
    return std::nullopt;
}

std::optional<std::string> entry_name_problem(std::string_view relative_path,
                                              std::u16string &name) {
    // Cleared first, so the caller gets an empty name after any refusal.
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
    // "a/b" yields "a" and "b". "a//b" and "a/" each yield an empty level, which is passed on for
    // checking too.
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
    // Separators change last: before this, a backslash counts as part of a level and is refused.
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
    for (char16_t &c : out) {
        // ASCII letters are mapped directly, others through upper_case. Surrogates stay as they
        // are, since half a pair has no case of its own. The length never changes.
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF)) {
            c = upper_case(c);
        }
    }
    return out;
}

} // namespace onefile

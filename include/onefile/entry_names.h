// What an entry name may hold, stated once for every side that handles one: onefile-pack
// refuses to pack a name that breaks these rules, its extract command refuses to write one,
// and the launcher refuses to unpack one. Plain functions over 16-bit units, so that the
// host side (char16_t) and the launcher (wchar_t) share them.
#ifndef ONEFILE_ENTRY_NAMES_H
#define ONEFILE_ENTRY_NAMES_H

#include <stddef.h>

namespace onefile {

enum class NameFault {
    none,
    empty_level, // also a name that starts or ends with a separator, or holds two in a row
    dot_level,   // "." or "..", which leave the level they stand in
    control_character,
    reserved_character,    // < > : " | ? *; ':' also makes a name drive-qualified
    trailing_dot_or_space, // Windows trims these, so ".. " and "..." would name ".."
    device_name,
};

// Whether Windows refuses the unit anywhere in a file name.
template <typename Unit> constexpr bool is_reserved_unit(Unit unit) {
    return unit == u'<' || unit == u'>' || unit == u':' || unit == u'"' || unit == u'|' ||
           unit == u'?' || unit == u'*';
}

// Whether a level names a device: Windows takes the part before the first dot, without
// trailing spaces, as the device ("con", "CON.txt", "Nul .tar.gz").
template <typename Unit> constexpr bool is_device_level(const Unit *level, size_t length) {
    size_t base = 0;
    while (base < length && level[base] != u'.') {
        ++base;
    }
    while (base > 0 && level[base - 1] == u' ') {
        --base;
    }
    auto upper = [&](size_t i) -> char16_t {
        const char16_t unit = static_cast<char16_t>(level[i]);
        return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
    };
    auto is = [&](const char16_t *device) {
        size_t i = 0;
        for (; device[i] != u'\0'; ++i) {
            if (i == base || upper(i) != device[i]) {
                return false;
            }
        }
        return i == base;
    };
    if (is(u"CON") || is(u"PRN") || is(u"AUX") || is(u"NUL") || is(u"CONIN$") || is(u"CONOUT$")) {
        return true;
    }
    if (base != 4 || !((upper(0) == u'C' && upper(1) == u'O' && upper(2) == u'M') ||
                       (upper(0) == u'L' && upper(1) == u'P' && upper(2) == u'T'))) {
        return false;
    }
    // COM1-COM9, LPT1-LPT9, and the superscript digits Windows also accepts.
    const char16_t digit = static_cast<char16_t>(level[3]);
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
}

// Why one level of a name (the text between separators) cannot be a Windows file name, or
// NameFault::none when it can.
template <typename Unit> constexpr NameFault level_fault(const Unit *level, size_t length) {
    if (length == 0) {
        return NameFault::empty_level;
    }
    if (level[0] == u'.' && (length == 1 || (length == 2 && level[1] == u'.'))) {
        return NameFault::dot_level;
    }
    for (size_t i = 0; i < length; ++i) {
        if (level[i] < 0x20) {
            return NameFault::control_character;
        }
        if (is_reserved_unit(level[i])) {
            return NameFault::reserved_character;
        }
    }
    if (level[length - 1] == u'.' || level[length - 1] == u' ') {
        return NameFault::trailing_dot_or_space;
    }
    if (is_device_level(level, length)) {
        return NameFault::device_name;
    }
    return NameFault::none;
}

// The first fault among the levels of a name, backslash and slash both separating levels.
template <typename Unit> constexpr NameFault name_fault(const Unit *name, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || name[i] == u'\\' || name[i] == u'/') {
            const NameFault fault = level_fault(name + start, i - start);
            if (fault != NameFault::none) {
                return fault;
            }
            start = i + 1;
        }
    }
    return NameFault::none;
}

} // namespace onefile

#endif

// The rules for entry names: what Windows can hold, and how names compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest entry name, max_name_units, is part of the payload format.
#include <onefile/payload_format.h>

namespace onefile {

// Why one path component cannot be a Windows file name, or none when it can.
// The component is UTF-16 and must not be empty.
std::optional<std::string> component_problem(std::u16string_view component);

// Why a relative path given as '/'-separated UTF-8 (as found below the
// application folder) cannot be an entry name, or none when it can. On
// success `name` receives the entry name: UTF-16, backslash-separated.
std::optional<std::string> entry_name_problem(std::string_view relative_path, std::u16string &name);

// The key under which Windows would see two names as the same file: every
// UTF-16 unit upper-cased by the simple one-to-one mapping of the file
// system's upper-case table, not by full case folding.
std::u16string case_fold(std::u16string_view name);

// The stable entry order: ordinal comparison of the UTF-16 units.
inline bool entry_order_less(const std::u16string &a, const std::u16string &b) {
    return a < b;
}

} // namespace onefile

/*
 * Turns two pack options into checked values: the path of an existing launcher image, and a
 * version split into its four numbers. The two public functions share no state, and each either
 * returns a usable result or throws: Error when the file system lacks something, UsageError when
 * the version text is malformed. Only the image's path and file status matter here; its content is
 * not read.
 */
#include "build.hpp"

#include "error.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "utf.hpp"

namespace onefile {

namespace {

std::string self_directory() {
    const std::string self = own_executable();
    if (self.empty()) {
        throw Error("cannot find where onefile-pack itself lies");
    }
    return parent_of(self);
}

} // namespace

std::string find_launcher_image(ExecutableKind kind, const std::string &override_path) {
    // An override is taken as given and replaces the lookup beside onefile-pack; it still has to
    // pass the regular-file test below, so a folder is refused too.
    const std::string path =
        override_path.empty()
            ? self_directory() + "/" + launcher_image_directory + "/" + launcher_image_name(kind)
            : override_path;
    FileStatus status;
    if (!status_of(path, true, status) || status.type != FileType::regular) {
        throw Error(printable_bytes(path) +
                    ": launcher image not found (the images are built with onefile-pack and "
                    "installed beside it in " +
                    launcher_image_directory + "/)");
    }
    return path;
}

std::array<unsigned, 4> parse_version(const std::string &text) {
    std::array<unsigned, 4> numbers{};
    auto bad = [&]() -> UsageError {
        return UsageError("--app-version '" + printable_bytes(text) +
                          "': a version is four decimal numbers from 0 to 65535 separated by "
                          "dots, such as 1.0.0.0");
    };
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t start = pos;
        unsigned long value = 0;
        // At most six digits are taken per part, so the value stays below 1,000,000 and cannot
        // overflow. 65536 then fails on its value, and a seventh digit fails because a digit is
        // still left at pos.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 65535 ||
            (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) {
            throw bad();
        }
        numbers[part] = static_cast<unsigned>(value);
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.') {
                throw bad();
            }
            ++pos;
        }
    }
    if (pos != text.size()) {
        throw bad();
    }
    // The text goes into the executable as written, the numbers as numbers:
    // with a leading zero the two would disagree.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] != '.') {
            throw UsageError("--app-version '" + printable_bytes(text) +
                             "': a number with a leading zero is refused (the version text "
                             "would keep it, the version numbers drop it); write " +
                             std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                             std::to_string(numbers[2]) + "." + std::to_string(numbers[3]));
        }
    }
    return numbers;
}

} // namespace onefile

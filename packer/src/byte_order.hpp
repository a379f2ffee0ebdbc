// Little-endian integers, the byte order of every format onefile-pack reads and writes (PE/COFF,
// the payload blob, the completion record, .ico and BMP files), and big-endian ones, which PNG
// headers use. The one place that shifts bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace onefile {

template <typename T> T load_le(const unsigned char *bytes) {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>(value << 8 | bytes[i]);
    }
    return value;
}

template <typename T> T load_be(const unsigned char *bytes) {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value << 8 | bytes[i]);
    }
    return value;
}

template <typename T> void store_le(unsigned char *bytes, T value) {
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The same over a byte string; the caller has checked that the bytes are there.
template <typename T> T load_le(const std::string &bytes, size_t at) {
    return load_le<T>(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
}
template <typename T> void store_le(std::string &bytes, size_t at, T value) {
    store_le<T>(reinterpret_cast<unsigned char *>(&bytes[at]), value);
}
template <typename T> void append_le(std::string &bytes, T value) {
    bytes.append(sizeof(T), '\0');
    store_le<T>(bytes, bytes.size() - sizeof(T), value);
}

} // namespace onefile

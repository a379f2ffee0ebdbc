// Copies the Zstandard frame of a one-file executable's payload blob into a file of its own,
// so that other decoders can be timed on exactly the bytes the launcher decodes.
//   onefile-bench-frame APP_EXE FRAME

#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: onefile-bench-frame APP_EXE FRAME\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), {}};
    // The blob's magic followed by a frame's own magic number.
    const char marker[] = {'J', 'Q', 'X', '\x28', '\xb5', '\x2f', '\xfd'};
    for (std::size_t at = 0; at + sizeof marker <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, marker, sizeof marker) != 0)
            continue;
        const char *frame = image.data() + at + 3;
        const std::size_t size = ZSTD_findFrameCompressedSize(frame, image.size() - at - 3);
        if (ZSTD_isError(size))
            continue;
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(frame, static_cast<std::streamsize>(size));
        if (!out) {
            std::cerr << "onefile-bench-frame: cannot write " << argv[2] << "\n";
            return 1;
        }
        return 0;
    }
    std::cerr << "onefile-bench-frame: no payload blob in " << argv[1] << "\n";
    return 1;
}

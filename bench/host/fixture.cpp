// Writes the benchmark's application tree: a main library copied in first, then files whose
// sizes, folder depths and compressibility resemble a real packaged application. Everything
// is drawn from one integer generator, so a seed gives the same bytes on every machine.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host/text.hpp"

namespace fs = std::filesystem;

namespace {

// The application the benchmark stands in for.
constexpr std::uint64_t reference_files = 1287;
// The total covers the whole tree, main library included; main scales it and gives the planned
// files what the library leaves over.
constexpr std::uint64_t reference_bytes = 436978281;
// Counted in folders below the root, which has depth 0, so the deepest file has six folder names
// before its own.
constexpr int max_folder_depth = 6;

// Share of the compressible files' tokens that copy earlier bytes, in 1/65536. Chosen so that
// zstd at level 3 compresses the whole tree about 2.96 to 1, as it does the reference.
constexpr std::uint32_t match_share = 28500;
// Matches reach back at most this far, well inside any zstd window, so that the ratio does not
// depend on the window the packer picks.
constexpr std::uint64_t match_reach = 32768;

// Each call moves the caller's state on by an odd constant and mixes the result with reversible
// steps, so successive calls from one seed give different words.
std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**: fast enough to draw the content, and defined bit for bit.
class Random {
  public:
    // The seed is a copy that splitmix advances four times. The four words therefore differ and
    // cannot all be zero, a state from which next() would return zero for ever.
    explicit Random(std::uint64_t seed) {
        for (auto &word : state_)
            word = splitmix(seed);
    }
    // The order of the updates is part of the generator: each line reads words the lines before it
    // have changed. Swapping two of them gives another sequence, and so another tree for the same
    // seed.
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    // The bound must not be zero. The remainder favours low values very slightly, which does not
    // matter for the small bounds used here.
    std::uint64_t below(std::uint64_t bound) {
        return next() % bound;
    }
    // Log-uniform between 2^low and 2^high.
    std::uint64_t spread(int low, int high) {
        // The high exponent is excluded and low must be less than high. spread(10, 16) picks an
        // exponent from 10 to 15, each equally likely, and so returns 1024 to 65535.
        const int exponent = low + static_cast<int>(below(static_cast<std::uint64_t>(high - low)));
        return (std::uint64_t{1} << exponent) + below(std::uint64_t{1} << exponent);
    }

  private:
    // k must lie between 1 and 63, because a shift by 64 bits is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) {
        return (x << k) | (x >> (64 - k));
    }
    std::uint64_t state_[4];
};

enum class Kind { compressible, media };

// plan_files sets everything but the size when it draws the file, and the size once all weights
// are known. The file's own seed lets the workers fill files in any order and still produce the
// same bytes.
struct File {
    std::string path; // relative, '/' separated
    std::uint64_t size;
    Kind kind;
    std::uint64_t seed;
};

// Letters weighted roughly like text and code, so literals compress as they do in real files.
const std::string &literal_table() {
    // Built on first use. The language makes that initialization safe when several workers arrive
    // at once, and afterwards the table is only read.
    static const std::string table = [] {
        const char *weighted[] = {"eeeeeeeeeeeetttttttttaaaaaaaaoooooooiiiiiiinnnnnnnsssssshhhhhh",
                                  "rrrrrrddddllllcccuuummwwffggyyppbbvk_.;()[]{}=<>/",
                                  "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ\n\n\n\n\t\t\x00\x00\x01\xff",
                                  "        "};
        std::string all;
        for (const char *part : weighted)
            all += part;
        all.push_back('\0');
        std::string out;
        while (out.size() < 256)
            out += all;
        // fill_content reads the table as 32 rows of 8, with a largest index of 31 * 8 + 7 = 255,
        // so the length must be exactly 256.
        out.resize(256);
        return out;
    }();
    return table;
}

// The result depends only on the file's size, kind and seed. The caller's buffer is reused from
// file to file, and every byte up to the new size is written again.
void fill_content(const File &file, std::vector<unsigned char> &out) {
    out.resize(file.size);
    Random random(file.seed);
    std::uint64_t pos = 0;
    if (file.kind == Kind::media) {
        // Media files are plain generator output, which zstd cannot shrink. Whole words go first
        // and the tail takes one draw per byte: 19 bytes are two words and three single draws.
        for (; pos + 8 <= file.size; pos += 8) {
            const std::uint64_t word = random.next();
            std::memcpy(out.data() + pos, &word, 8);
        }
        for (; pos < file.size; ++pos)
            out[pos] = static_cast<unsigned char>(random.next());
        return;
    }
    const std::string &table = literal_table();
    while (pos < file.size) {
        // One draw decides a whole token: the low 16 bits choose between match and literals, and
        // the bits above them supply the lengths, the distance and the table rows.
        std::uint64_t bits = random.next();
        // The first 64 bytes are literals, so there is something to copy and the modulus for the
        // distance is never zero. After that about 43 percent of tokens are matches (28500 /
        // 65536).
        if (pos >= 64 && (bits & 0xffff) < match_share) {
            // A match is 6 to 53 bytes long, cut short at the end of the file.
            const std::uint64_t length = 6 + (bits >> 16) % 48;
            const std::uint64_t distance = 1 + (bits >> 24) % std::min(pos, match_reach);
            const std::uint64_t end = std::min(file.size, pos + length);
            // The copy must run forward byte by byte, because the distance may be shorter than the
            // length. At distance 2 after "ab", six bytes give "ababab", read partly from what
            // this loop has just written.
            for (; pos < end; ++pos)
                out[pos] = out[pos - distance];
            continue;
        }
        // A literal run has 1 to 8 bytes. Dropping the 19 bits already used leaves 45, enough for
        // eight rows of 5 bits.
        const std::uint64_t end = std::min(file.size, pos + 1 + ((bits >> 16) & 7));
        bits >>= 19;
        // The row comes from the draw and the column from the position: row 3 at position 10 reads
        // table index 3 * 8 + 2 = 26.
        for (; pos < end; ++pos, bits >>= 5)
            out[pos] = static_cast<unsigned char>(table[(bits & 31) * 8 + (pos & 7)]);
    }
}

// Names can repeat, so callers check the full path and draw again.
std::string syllable_name(Random &random, int syllables) {
    static const char *const parts[] = {"ka",  "vel", "tor", "min", "qua", "rel", "dor", "sen",
                                        "lin", "bar", "tes", "ov",  "ul",  "gra", "fen", "mo",
                                        "ri",  "sta", "pel", "nex", "an",  "cor", "vi",  "lu"};
    std::string name;
    for (int i = 0; i < syllables; ++i)
        name += parts[random.below(sizeof parts / sizeof parts[0])];
    return name;
}

struct Folder {
    std::string path; // "" for the root
    int depth;
};

// Returns exactly count folders, the root among them and first, provided count is at least 1. A
// parent always precedes its children.
std::vector<Folder> make_folders(Random &random, std::uint64_t count) {
    std::vector<Folder> folders{{"", 0}};
    std::set<std::string> taken;
    // Takes the parent's index rather than a reference, since push_back may move the folders.
    auto add = [&](std::size_t parent) {
        for (;;) {
            const std::string name = syllable_name(random, 2 + static_cast<int>(random.below(2)));
            const std::string path =
                folders[parent].path.empty() ? name : folders[parent].path + "/" + name;
            if (taken.insert(path).second) {
                folders.push_back({path, folders[parent].depth + 1});
                return;
            }
        }
    };
    // One chain reaches the deepest level, so that depth is always exercised.
    for (int depth = 0; depth < max_folder_depth && folders.size() < count; ++depth)
        add(folders.size() - 1);
    // Shallow parents are preferred, as in real trees, where most folders sit a few levels down.
    while (folders.size() < count) {
        const std::size_t parent = random.below(folders.size());
        const int depth = folders[parent].depth;
        // A parent at depth d is accepted once in d + 2 draws: the root every second time, a
        // folder at depth 5 every seventh. A folder at the limit is refused without a draw.
        if (depth < max_folder_depth && random.below(static_cast<std::uint64_t>(depth) + 2) == 0)
            add(parent);
    }
    return folders;
}

// All draws come from one generator in a fixed order, so adding, removing or moving one changes
// everything drawn after it for the same seed.
std::vector<File> plan_files(std::uint64_t seed, std::uint64_t count, std::uint64_t bytes) {
    Random random(seed);
    std::vector<File> files;
    if (count == 0)
        return files;
    const std::vector<Folder> folders = make_folders(random, 2 + count / 9);
    // Six large files per 1287, rounded to nearest but never none: 1286 planned files give 6, 128
    // give 1. They take the first indexes, so the first file is always a large one.
    const std::uint64_t large =
        std::max<std::uint64_t>(1, (count * 6 + reference_files / 2) / reference_files);
    static const char *const compressible_ext[] = {".dll", ".pyd", ".json", ".txt",
                                                   ".xml", ".dat", ".qm",   ".cfg"};
    static const char *const media_ext[] = {".png", ".ogg", ".pak", ".jpg"};
    std::set<std::string> taken;
    std::vector<std::uint64_t> weights;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t weight;
        // Drawn for large files too, although the branch below then replaces it.
        Kind kind = random.below(100) < 10 ? Kind::media : Kind::compressible;
        if (i < large) {
            // Weights are sizes before scaling: 16 to 64 MiB here, 256 KiB to 8 MiB for about 8
            // percent of the others, and 1 to 64 KiB for the rest.
            weight = (std::uint64_t{16} << 20) + random.below(std::uint64_t{48} << 20);
            // Among the large files only the fourth of each six is media, so a tree with fewer
            // than four has none.
            kind = i % 6 == 3 ? Kind::media : Kind::compressible;
        } else if (random.below(100) < 8) {
            weight = random.spread(18, 23);
        } else {
            weight = random.spread(10, 16);
        }
        const Folder &folder = folders[random.below(folders.size())];
        std::string path;
        // A clash redraws extension and name but keeps folder, kind and weight. Files cannot clash
        // with folders, whose names contain no dot.
        do {
            const char *ext = kind == Kind::media
                                  ? media_ext[random.below(sizeof media_ext / sizeof media_ext[0])]
                                  : compressible_ext[random.below(sizeof compressible_ext /
                                                                  sizeof compressible_ext[0])];
            const std::string name = syllable_name(random, 2 + static_cast<int>(random.below(3)));
            path = (folder.path.empty() ? "" : folder.path + "/") + name + ext;
        } while (!taken.insert(path).second);
        files.push_back({path, 0, kind, random.next()});
        weights.push_back(weight);
    }
    // Scale the drawn sizes to the exact total; the rounding remainder goes to the first
    // (largest) file.
    unsigned __int128 sum = 0;
    for (std::uint64_t weight : weights)
        sum += weight;
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Multiplying comes before dividing, as weight / sum alone would truncate to 0. Weights 3
        // and 1 over 10 bytes give 7 and 2, and the byte left over makes the first file 8.
        files[i].size =
            static_cast<std::uint64_t>(weights[i] * static_cast<unsigned __int128>(bytes) / sum);
        given += files[i].size;
    }
    files[0].size += bytes - given;
    return files;
}

struct Options {
    fs::path out;
    fs::path main_library;
    double scale = 1.0;
    std::uint64_t seed = 5;
};

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            // Moves the loop's own index on, so the value is not parsed as an option next.
            return argv[++i];
        };
        if (arg == "--out")
            options.out = value();
        else if (arg == "--main-library")
            options.main_library = value();
        else if (arg == "--scale")
            options.scale = std::stod(value());
        else if (arg == "--seed")
            options.seed = std::stoull(value());
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    if (options.out.empty() || options.main_library.empty())
        throw std::runtime_error(
            "usage: onefile-bench-fixture --out DIR --main-library DLL [--scale S] [--seed N]");
    // Written as a negated range so that NaN, which std::stod accepts, is refused as well.
    if (!(options.scale > 0 && options.scale <= 1))
        throw std::runtime_error("--scale must be in (0, 1]");
    return options;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const Options options = parse(argc, argv);
        // Leftover files would become part of the measured tree. A run that fails after copying
        // the library also leaves a folder that this check refuses.
        if (fs::exists(options.out) && !fs::is_empty(options.out))
            throw std::runtime_error(options.out.string() + " exists and is not empty");
        fs::create_directories(options.out);

        const std::uint64_t library_size = fs::file_size(options.main_library);
        const std::uint64_t total =
            static_cast<std::uint64_t>(static_cast<double>(reference_bytes) * options.scale + 0.5);
        // At least two files, the main library and one planned file, so plan_files never gets a
        // count of zero.
        const std::uint64_t count = std::max<std::uint64_t>(
            2,
            static_cast<std::uint64_t>(static_cast<double>(reference_files) * options.scale + 0.5));
        // Also keeps total - library_size below from wrapping round, as both are unsigned.
        if (total < library_size + count)
            throw std::runtime_error("--scale too small for the main library");
        fs::copy_file(options.main_library, options.out / "tarvolinde.dll");

        const std::vector<File> files = plan_files(options.seed, count - 1, total - library_size);
        // Folders are made here, before the threads start, so workers only write files. A planned
        // folder with no file in or below it is not created.
        for (const File &file : files)
            fs::create_directories((options.out / file.path).parent_path());

        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        std::exception_ptr failure;
        std::atomic<bool> failed{false};
        // hardware_concurrency may return 0 when the number is unknown.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                std::vector<unsigned char> content;
                // The shared counter hands each index to one worker. After a failure the others
                // finish the file in hand and stop at their next claim.
                for (std::size_t i; (i = next++) < files.size() && !failed;) {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is carried to the main thread instead.
                    try {
                        fill_content(files[i], content);
                        test_support::write_file(
                            options.out / files[i].path,
                            {reinterpret_cast<const char *>(content.data()), files[i].size});
                    } catch (...) {
                        // Only the first failing worker gets false back from exchange, so failure
                        // is written once; it is read only after all workers are joined.
                        if (!failed.exchange(true))
                            failure = std::current_exception();
                    }
                }
            });
        }
        for (auto &worker : workers)
            worker.join();
        if (failure)
            std::rethrow_exception(failure);
        std::cout << count << " files, " << total << " bytes\n";
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "onefile-bench-fixture: " << error.what() << "\n";
        return 1;
    }
}

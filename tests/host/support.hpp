// Helpers of onefile-pack's tests beside the shared host-side support: generated content, a
// minimal executable, the tools in PATH, and running a command with both streams captured.
#pragma once

#include "support/host/process.hpp"
#include "support/host/text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace onefile::test {

namespace fs = std::filesystem;

using test_support::Ran;
using test_support::read_file;
using test_support::TempDir;
using test_support::tree_contents;
using test_support::write_file;

// Bytes that compress a little but not away, the same for the same seed.
std::string pseudo_random_bytes(size_t size, uint32_t seed);

// A minimal x86-64 PE32+ file: the headers locate_blob reads, and the payload section holding
// `blob` and `record` as onefile-pack lays them out.
std::string fake_pe(const std::string &blob, const std::string &record = "");

// The UTF-16LE bytes of a text, without a terminator.
std::string utf16le(const std::u16string &text);

// A leaf of a resource directory: type, name (an id, or with the high bit set the offset of a
// name), language, and where its data entry and its data lie in the bytes read.
struct ResourceLeaf {
    uint32_t type = 0;
    uint32_t name = 0;
    uint32_t language = 0;
    size_t entry = 0;
    size_t data = 0;
    uint32_t size = 0;
};

// The leaves of the resource directory at `directory` in `bytes`, in the directory's order;
// `offset_of` gives the offset in `bytes` of a data RVA. Throws std::runtime_error when anything
// lies outside the bytes.
std::vector<ResourceLeaf> resource_leaves(const std::string &bytes, size_t directory,
                                          const std::function<uint64_t(uint32_t)> &offset_of);
// Those of a PE file, offsets in the file.
std::vector<ResourceLeaf> file_resources(const std::string &file);

// Runs argv[0] (a path) with the given arguments, both streams captured, in `directory` when
// not empty, with `environment` set.
Ran run(const std::vector<std::string> &argv, const fs::path &directory = {},
        const std::map<std::string, std::string> &environment = {});

// Where the named program is in PATH (empty when it is not), and whether it is.
fs::path find_in_path(const std::string &name);
bool in_path(const std::string &name);

} // namespace onefile::test

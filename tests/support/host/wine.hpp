// Host-side support of every test that runs Windows programs: how they are started under Wine
// and where the files they open live.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// The command that starts a Windows program under Wine in the prefix that WINEPREFIX names,
// through onefile-wine (wine_start.cpp), which starts it again when Wine failed to start it.
std::vector<std::string> wine_command(const fs::path &program);

// The prefix that WINEPREFIX names: this run's own; throws when it is not set.
const fs::path &wine_prefix();

// The host processes of the Wine prefix `prefix` whose command line holds the text. Every
// Wine process of a prefix, its server and services too, carries the WINEPREFIX it was started
// with in its environment, whatever the Windows side did to its own; other runs beside this
// one (another checkout, CI) have prefixes of their own.
std::vector<int> processes_with(const std::string &text, const fs::path &prefix = wine_prefix());

// The folder that drive Z: of the prefix shows (scripts/wineprefix points it there): every file
// a Windows program of the tests opens must be below it.
const fs::path &sandbox();

// The Windows path under which Wine shows a host path below the sandbox; throws for any other.
std::string windows_path(const fs::path &host_path);

} // namespace test_support

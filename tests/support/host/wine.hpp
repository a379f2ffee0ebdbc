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

// The folder that drive Z: of the prefix shows (scripts/wineprefix points it there): every file
// a Windows program of the tests opens must be below it.
const fs::path &sandbox();

// The Windows path under which Wine shows a host path below the sandbox; throws for any other.
std::string windows_path(const fs::path &host_path);

} // namespace test_support

#!/usr/bin/env bash
# The Windows zip as a user gets it: made by scripts/windows-zip, unpacked into the sandbox of
# the Wine prefix WINEPREFIX names, it holds what its README says, and its onefile-pack.exe,
# started from there, packs the example into the bytes that the build's Linux onefile-pack writes.
#   windows_zip_test.sh BUILD_DIR ONEFILE_WINE ONEFILE_PACK APP
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 wine_start=$2 packer=$3 app=$4
source "$root/scripts/wine-env"
work=$(onefile_sandbox "$WINEPREFIX")/zip-test
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

zip=$("$root/scripts/windows-zip" "$build" "$work")
(cd "$work" && cmake -E tar xf "$zip")
name=$(basename "$zip" .zip)
listed=$(cd "$work/$name" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected='./README.txt ./THIRD-PARTY-NOTICES.txt ./bin/onefile-pack.exe ./include/onefile/run_code.h ./lib/onefile/launcher-console.exe ./lib/onefile/launcher-windowed.exe ./mingw-w64-copyright.txt '
if [ "$listed" != "$expected" ]; then
  echo "the zip holds $listed, not $expected" >&2
  exit 1
fi

cp -r "$app" "$work/app"
options=(pack --quiet --main tarvolinde.dll --company Quarbel --product Tarvolinde
  --app-version 1.0.0.0)
"$wine_start" "$work/$name/bin/onefile-pack.exe" "${options[@]}" \
  --output "$(onefile_windows_path "$work")\\windows.exe" "$(onefile_windows_path "$work/app")"
"$packer" "${options[@]}" --output "$work/linux.exe" "$work/app"
cmp "$work/windows.exe" "$work/linux.exe"

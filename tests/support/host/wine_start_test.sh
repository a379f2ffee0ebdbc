#!/bin/sh
# onefile-wine built over fake_loader.sh, and the scripts' own Wine starts (onefile_wine_quiet
# of scripts/wine-env) over the same: only a silent exit 1 is started again, at most twice.
#   wine_start_test.sh ONEFILE_WINE_OVER_FAKE_LOADER FAKE_LOADER WINE_ENV WORK
set -u
wine=$1
fake_loader=$2
wine_env=$3
work=$4
rm -rf "$work"
mkdir -p "$work/prefix/dosdevices" "$work/sandbox"
ln -s "$work/sandbox" "$work/prefix/dosdevices/z:"
export WINEPREFIX="$work/prefix" FAKE_LOADER_COUNT="$work/count"
failures=0

# behaviour, exit status, starts, retry lines on standard error
check() {
  rm -f "$FAKE_LOADER_COUNT"
  "$wine" "$1" >"$work/out" 2>"$work/err"
  status=$?
  starts=$(cat "$FAKE_LOADER_COUNT")
  retries=$(grep -c '^onefile-wine: the Wine loader exited with status 1 before' "$work/err")
  if [ "$status $starts $retries" != "$2 $3 $4" ]; then
    echo "FAILED: $1: status $status, $starts starts, $retries retries; expected $2 $3 $4" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}

# The same table for the scripts' starts, whose output goes to no one.
check_script() {
  rm -f "$FAKE_LOADER_COUNT"
  bash -c '. "$1" && onefile_wine=$2 && onefile_wine_quiet "$3"' _ "$wine_env" "$fake_loader" \
    "$1" 2>"$work/err"
  status=$?
  starts=$(cat "$FAKE_LOADER_COUNT")
  retries=$(grep -c '^wine-env: the Wine loader exited with status 1 before' "$work/err")
  if [ "$status $starts $retries" != "$2 $3 $4" ]; then
    echo "FAILED: script start of $1: status $status, $starts starts, $retries retries;" \
      "expected $2 $3 $4" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}

for table in check check_script; do
  $table silent-fail-1 0 2 1
  $table silent-fail-2 0 3 2
  $table silent-fail-3 1 3 2
  $table fail-loudly 1 1 0
  $table silent-2 2 1 0
  $table silent-0 0 1 0
done
[ "$(cat "$work/out")" = "" ] || { echo "FAILED: output of silent-0" >&2; failures=$((failures + 1)); }
"$wine" silent-fail-1 >"$work/out" 2>/dev/null
[ "$(cat "$work/out")" = "ran" ] || { echo "FAILED: the retried start's output" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]

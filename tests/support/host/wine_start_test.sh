#!/bin/sh
# onefile-wine built over fake_loader.sh: only a silent exit 1 is started again, at most twice.
#   wine_start_test.sh ONEFILE_WINE_OVER_FAKE_LOADER WORK
set -u
wine=$1
work=$2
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

check silent-fail-1 0 2 1
check silent-fail-2 0 3 2
check silent-fail-3 1 3 2
check fail-loudly 1 1 0
check silent-2 2 1 0
check silent-0 0 1 0
[ "$(cat "$work/out")" = "" ] || { echo "FAILED: output of silent-0" >&2; failures=$((failures + 1)); }
"$wine" silent-fail-1 >"$work/out" 2>/dev/null
[ "$(cat "$work/out")" = "ran" ] || { echo "FAILED: the retried start's output" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]

#!/bin/sh
# Stands in for the Wine loader in wine_start_test.sh: "PROGRAM" is how to behave, each start
# counted in $FAKE_LOADER_COUNT.
#   silent-fail-N  exit 1 without a byte for the first N starts, then print "ran" and exit 0
#   fail-loudly    write on standard error and exit 1
#   silent-N       exit N without a byte
count=$(($(cat "$FAKE_LOADER_COUNT" 2>/dev/null || echo 0) + 1))
echo "$count" >"$FAKE_LOADER_COUNT"
case "$1" in
  silent-fail-*) [ "$count" -le "${1#silent-fail-}" ] && exit 1; echo ran; exit 0 ;;
  fail-loudly) echo "wine: cannot start" >&2; exit 1 ;;
  silent-*) exit "${1#silent-}" ;;
esac

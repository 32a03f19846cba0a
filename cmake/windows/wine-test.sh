#!/bin/sh
# Runs one Windows test program under Wine for ctest. Its output goes through a file, not straight into
# ctest's pipe: a Wine process a test started (a fake adb that outlives its killed parent, a console host)
# keeps every Unix descriptor it inherited, and ctest would wait for that pipe to close until its time-out.
out=$(mktemp "${TMPDIR:-/tmp}/zelvor-wine-test.XXXXXX") || exit 125
/usr/lib/wine/wine64 "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc

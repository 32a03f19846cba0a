#!/bin/sh
# Runs one Windows test program under Wine for ctest. Its output goes through a file, not straight into
# ctest's pipe: a Wine process a test started (a fake adb that outlives its killed parent, a console host)
# keeps every Unix descriptor it inherited, and ctest would wait for that pipe to close until its time-out.
out=$(mktemp "${TMPDIR:-/tmp}/zelvor-wine-test.XXXXXX") || exit 125
/usr/lib/wine/wine64 "$@" >"$out" 2>&1
rc=$?
# Now and then Wine fails to start a program at all under load: it ends at once, having printed nothing
# (a test program always prints before its first test). That is no run of the test; it is started once more,
# and says so.
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "Wine did not start the test program (exit code $rc, no output); starting it again."
  /usr/lib/wine/wine64 "$@" >"$out" 2>&1
  rc=$?
fi
cat "$out"
rm -f "$out"
exit $rc

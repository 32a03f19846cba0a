#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ (or $ZELVOR_FUZZ_DIR) and runs each for
# SECONDS (default 20), all at once. Crashes are written to build-fuzz/findings/<target>/ and fail the run.
# A longer local run: bash scripts/fuzz.sh 3600
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir=${ZELVOR_FUZZ_DIR:-$here/build-fuzz}
CC=clang CXX=clang++ "$here/scripts/build.sh" "$dir" -DZELVOR_FUZZ=ON -DZELVOR_TESTS=OFF -DZELVOR_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
[ ${#targets[@]} -gt 0 ] || { echo "No fuzz targets were built."; exit 1; }
rm -rf "$dir/findings" "$dir/work"
pids=()
for t in "${targets[@]}"; do
  name=${t##*/fuzz_}
  mkdir -p "$dir/findings/$name" "$dir/work/$name"
  seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
  # The page server's inputs stream up to 1 GiB of request through it: it must hold none of that.
  rss=2048
  [ "$name" = http ] && rss=1024
  # The first folder collects new inputs; the checked-in seeds are only read.
  (cd "$dir/findings/$name" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" \
      -print_final_stats=1 "$dir/work/$name" "${seeds[@]}" >"$dir/findings/$name.log" 2>&1) &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/findings/$name.log" | grep -o '[0-9]*$' || echo "?")
    printf 'fuzz %-20s ok, %s runs\n' "$name" "$runs"
  else
    failed=1
    printf 'fuzz %-20s FAILED; its log follows\n' "$name"
    tail -n 60 "$dir/findings/$name.log"
    ls -l "$dir/findings/$name" || true
  fi
done
exit "$failed"

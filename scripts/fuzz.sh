#!/bin/sh
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz) and runs each one for a fixed
# time, a few at a time:
#
#   sh scripts/fuzz.sh              # the test command's short run: 15 s a target, 2 at a time
#   sh scripts/fuzz.sh 3600 4       # a long run: an hour a target, 4 at a time
#
# Each target first replays the inputs that once broke it
# (tests/fuzz/regressions/<target>/), then fuzzes from its seeds
# (tests/fuzz/corpus/<target>/) and from what earlier runs on this machine
# learnt (build/fuzz/corpus/<target>/, where new inputs go). A finding is
# written to build/fuzz/artifacts/ and fails the command; keep it as a
# regression input once it is fixed. The last lines give each target's
# executions.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-15}
parallel=${2:-2}
build=$root/build/fuzz

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAR_BUILD_FUZZ=ON -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_BENCH=OFF -DZELVAR_WERROR=ON >/dev/null
cmake --build "$build" -j "$parallel"
mkdir -p "$build/artifacts" "$build/logs"

run_target() {
  name=$1
  target=$build/tests/fuzz/${name}_fuzz
  work=$build/corpus/$name
  log=$build/logs/$name.log
  mkdir -p "$work"
  regressions=$(find "$root/tests/fuzz/regressions/$name" -type f 2>/dev/null || true)
  if [ -n "$regressions" ]; then
    # shellcheck disable=SC2086
    "$target" $regressions >"$log.regressions" 2>&1 || { echo "$name: a regression input fails again"; return 1; }
  fi
  "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1 || {
    echo "$name: finding, see $log"
    return 1
  }
}

names=$(cd "$root/tests/fuzz" && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
failed=0
running=0
pids=""
for name in $names; do
  run_target "$name" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    for pid in $pids; do wait "$pid" || failed=1; done
    pids=""
    running=0
  fi
done
for pid in $pids; do wait "$pid" || failed=1; done

for name in $names; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log" 2>/dev/null || true)
  echo "fuzz $name: ${runs:-?} executions in ${seconds} s"
done
[ "$failed" = 0 ] || { echo "fuzzing found a fault"; exit 1; }

#!/bin/sh
# The whole test suite, from a fresh Debian 12 machine: installs what is
# missing, then builds with warnings as errors and runs CTest three times, for
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build, runs the normal build's suite again under valgrind,
# runs every fuzz target for a short time, builds the Debian packages and
# tries them in a clean Debian 12 system, and then tests the Windows DLLs
# under Wine.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 4)

sh scripts/deps.sh

run_build() {
  dir=$1; shift
  echo "==== $dir"
  cmake -S "$root" -B "$root/$dir" -G Ninja -DZELVAR_WERROR=ON "$@"
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" --timeout 120
}

run_build build/ci-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "==== API reference (Doxygen, warnings as errors)"
cmake --build "$root/build/ci-release" --target docs
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/ci-sanitize -DCMAKE_BUILD_TYPE=Debug -DZELVAR_SANITIZE=ON -DZELVAR_BUILD_BENCH=OFF
# The whole native suite under ThreadSanitizer (GCC's, which also covers the
# shared library), among it the thread tests (tests/threads_test.cpp and the
# pty test with four readers in parallel).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_build build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_TSAN=ON -DZELVAR_BUILD_BENCH=OFF \
  -DZELVAR_BUILD_DOCS=OFF

# ---- Robustness: the normal build's whole suite under valgrind (memcheck,
# leaks as errors), then every fuzz target for a short fixed time (the long
# run: sh scripts/fuzz.sh 3600 4).
echo "==== valgrind"
sh scripts/valgrind.sh build/ci-release "$jobs"
echo "==== fuzz"
sh scripts/fuzz.sh 15 2
# ---- end of the robustness stages

# The Debian packages, built with Debian's tools and checked by lintian, then
# installed, used and purged in a clean Debian 12 system made in a folder of
# the build tree (root only: without root that stage says so and skips).
echo "==== Debian packages"
ZELVAR_JOBS=$jobs sh scripts/package-debian.sh "$root/build/debian"
sh tests/debian/clean_system_test.sh "$root/build/debian"

if [ -x scripts/test-windows.sh ]; then
  scripts/test-windows.sh
fi
echo "all tests passed"

#!/bin/sh
# The Windows part of the test suite: cross-builds the library for 32-bit and
# 64-bit Windows with mingw-w64 and runs both CTest suites under Wine.
#
#   scripts/test-windows.sh                     build and test both targets
#   scripts/test-windows.sh ctest ARCH [ARG...] run CTest (with ARGs) in the
#                                               built ARCH (i686, x86_64) tree
#   scripts/test-windows.sh run [--comN DEV] PROGRAM [ARG...]
#                                               run one Windows program in the
#                                               prefix, under the time limit
#                                               (the CTest emulator of both
#                                               cross builds)
#
# Everything about Wine lives here: the private prefix (under the build folder),
# the persistent server kept up while CTest runs, and the time limits of every
# Windows test. `--comN DEV` maps COM port N of the prefix onto the device DEV
# (a pty, say) for that one run.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
winbuild=${ZELVAR_WINDOWS_BUILD:-$root/build/windows}

# One prefix for both targets: a 64-bit prefix runs 32-bit programs too.
WINEPREFIX=${ZELVAR_WINEPREFIX:-$winbuild/wineprefix}
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
# A test may add overrides of its own (the stand-in winscard.dll's tests do).
WINEDLLOVERRIDES="$WINEDLLOVERRIDES${ZELVAR_WINEDLLOVERRIDES:+;$ZELVAR_WINEDLLOVERRIDES}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

# Time limits, in seconds: one program run (killed after it), and the CTest
# limit of one test, above two runs (see run_program) so that the program's
# own limit fires first.
program_limit=${ZELVAR_WINE_PROGRAM_LIMIT:-60}
test_limit=$((2 * program_limit + 15))

# Maps COM port $1 (a number) of the prefix onto the device $2.
map_com_port() {
  mkdir -p "$WINEPREFIX/dosdevices"
  ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
}

# The wine loader for the program $1: the 64-bit one for an x86-64 program
# (machine 8664 in its PE header), so that the 32-bit loader never has to hand
# it over (which, rarely, fails with "ShellExecuteEx failed").
loader_for() {
  pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  machine=$(od -An -tx2 -j$((${pe:-0} + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')
  if [ "$machine" = 8664 ]; then
    for w in wine64 /usr/lib/wine/wine64; do
      if command -v "$w" >/dev/null 2>&1; then echo "$w"; return; fi
    done
  fi
  echo wine
}

run_program() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --com[0-9]*) map_com_port "${1#--com}" "$2"; shift 2 ;;
      *) break ;;
    esac
  done
  wine=$(loader_for "$1")
  # Two kinds of run are Wine's own faults, not the program's, and are made
  # again (at most twice more, each said on stderr):
  # - the wine process dies from SIGSEGV or SIGBUS (status 135 or 139); rarely,
  #   under load, Wine 8 does so after the program has finished. A fault of the
  #   Windows program itself ends as a Windows exception code instead.
  # - the run fails without a byte of output: the program never started (seen
  #   once on a fresh prefix under load). Every test program prints before it
  #   can fail, so this never hides a failing test.
  out=$(mktemp "${TMPDIR:-/tmp}/zelvar-wine.XXXXXX")
  attempt=1
  while :; do
    # Wine's programs must not inherit a pipe as standard input.
    if timeout -k 5 "$program_limit" "$wine" "$@" </dev/null >"$out" 2>&1; then status=0; else status=$?; fi
    cat "$out"
    retry=""
    case $status in
      0) ;;
      135 | 139) retry="wine died from signal $((status - 128))" ;;
      124 | 137) ;;  # the time limit: never made again
      *) [ -s "$out" ] || retry="wine failed with status $status before the program printed anything" ;;
    esac
    if [ -z "$retry" ] || [ "$attempt" -ge 3 ]; then break; fi
    echo "test-windows.sh: $retry; running $1 once more" >&2
    attempt=$((attempt + 1))
  done
  rm -f "$out"
  exit "$status"
}

if [ "${1:-}" = run ]; then
  shift
  run_program "$@"
fi

# At most 8 parallel jobs, so that a shared build machine keeps room and the
# Wine runs stay far from their time limits.
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -le 8 ] || jobs=8

# The prefix is made once (10 to 15 s, about 1.3 GB) and kept. Its server then runs
# persistently until stop_server, and a first program starts Wine's own
# services, so that no test waits for a server to start or stop and no service
# holds a test's output open (CTest would wait for it).
start_server() {
  mkdir -p "$winbuild"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "==== creating the Wine prefix $WINEPREFIX"
    wineboot -i </dev/null >"$winbuild/wineboot.log" 2>&1
    wineserver -w
  fi
  trap stop_server EXIT INT TERM
  wineserver -p </dev/null >/dev/null 2>"$winbuild/wineserver.log"
  wine wineboot </dev/null >/dev/null 2>&1
}
stop_server() { wineserver -k 2>/dev/null || true; }

# CTest of one built target, every test under the time limit.
run_ctest() {
  arch=$1; shift
  echo "==== windows $arch: ctest under Wine"
  ctest --test-dir "$winbuild/$arch" --output-on-failure -j "$jobs" --timeout "$test_limit" "$@"
}

if [ "${1:-}" = ctest ]; then
  shift
  arch=${1:?which target: i686 or x86_64}; shift
  start_server
  run_ctest "$arch" "$@"
  exit
fi

build() {
  arch=$1
  dir=$winbuild/$arch
  echo "==== windows $arch"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_WERROR=ON \
    -DZELVAR_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake"
  # The DLL's own sub-build first, alone, so that the two builds never run
  # their jobs side by side.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --build "$dir" -j "$jobs" --target zelvar_dll
  cmake --build "$dir" -j "$jobs"
}

# ---- The native virtual reader for the serial tests under Wine ---------------
# zelvar-virtual-reader is a Linux program: it is built natively once, in its
# own tree, and the cross builds find it through ZELVAR_VIRTUAL_READER (read by
# tests/win/CMakeLists.txt; scripts/wine-virtual-reader.sh starts it per test).
build_virtual_reader() {
  dir=$winbuild/virtual-reader
  echo "==== native zelvar-virtual-reader for the Wine serial tests"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_WERROR=ON \
    -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_BENCH=OFF
  cmake --build "$dir" -j "$jobs" --target zelvar-virtual-reader
  ZELVAR_VIRTUAL_READER=$dir/tools/virtual_reader/zelvar-virtual-reader
  export ZELVAR_VIRTUAL_READER
}
build_virtual_reader

t0=$(date +%s)
build i686
build x86_64
t1=$(date +%s)
start_server
t2=$(date +%s)
failed=""
for arch in i686 x86_64; do
  run_ctest "$arch" || failed="$failed $arch"
done
t3=$(date +%s)
echo "windows: build $((t1 - t0)) s, Wine prefix and server $((t2 - t1)) s, tests $((t3 - t2)) s"
if [ -n "$failed" ]; then
  echo "windows tests failed:$failed" >&2
  exit 1
fi

#!/bin/sh
# Runs every test program of a native build tree (every *_test under its
# tests/ folder) under valgrind's memcheck,
# several at a time, and fails on any memory error or leak:
#
#   sh scripts/valgrind.sh build/ci-release
#
# --soname-synonyms=somalloc=nouserintercepts keeps valgrind from replacing
# the operator new that out_of_memory_test and fault_sweep_test define to make
# allocations fail; the allocations still go through valgrind's malloc, so
# their leaks are still seen. Each program's report is kept in
# <tree>/valgrind/<program>.log.
set -eu
cd "$(dirname "$0")/.."
tree=${1:?usage: valgrind.sh <build tree>}
jobs=${2:-$(nproc 2>/dev/null || echo 4)}
logs=$tree/valgrind
mkdir -p "$logs"

# What cannot run under valgrind, and why: the Linux HID tests that mount a
# FUSE filesystem for their hidraw nodes serve it from a second thread of the
# same program, and valgrind, which runs one thread at a time, does not hand
# over while the first thread waits in a file call on that filesystem, so the
# program hangs for good (unkillable until the FUSE connection is aborted).
# Those tests (HidrawServedTest.*) run in the normal and the ASan+UBSan
# builds; every other test of that program runs here.
hidraw_filter=-HidrawServedTest.*

find "$tree/tests" -type f -name '*_test' -perm -u+x ! -path '*/CMakeFiles/*' | sort >"$logs/programs"
# Each program runs in its own directory, as CTest runs it; the exit status
# 99 marks a valgrind error, any other failure is the program's own.
xargs -P "$jobs" -I{} sh -c '
  program=$1; logs=$2; hidraw_filter=$3
  name=$(basename "$program")
  filter=""
  [ "$name" = hidraw_test ] && filter="--gtest_filter=$hidraw_filter"
  cd "$(dirname "$program")"
  if valgrind -q --tool=memcheck --leak-check=full \
      --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
      --error-exitcode=99 --soname-synonyms=somalloc=nouserintercepts \
      "./$name" --gtest_brief=1 $filter >"$logs/$name.log" 2>&1; then
    echo "valgrind $name: clean"
  else
    echo "valgrind $name: FAILED (exit $?), see $logs/$name.log"
    exit 1
  fi
' sh {} "$(cd "$logs" && pwd)" "$hidraw_filter" <"$logs/programs" || { echo "valgrind found errors"; exit 1; }

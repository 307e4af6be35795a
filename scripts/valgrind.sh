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

find "$tree/tests" -type f -name '*_test' -perm -u+x ! -path '*/CMakeFiles/*' | sort >"$logs/programs"
# Each program runs in its own directory, as CTest runs it; the exit status
# 99 marks a valgrind error, any other failure is the program's own.
xargs -P "$jobs" -I{} sh -c '
  program=$1; logs=$2
  name=$(basename "$program")
  cd "$(dirname "$program")"
  if valgrind -q --tool=memcheck --leak-check=full \
      --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
      --error-exitcode=99 --soname-synonyms=somalloc=nouserintercepts \
      "./$name" --gtest_brief=1 >"$logs/$name.log" 2>&1; then
    echo "valgrind $name: clean"
  else
    echo "valgrind $name: FAILED (exit $?), see $logs/$name.log"
    exit 1
  fi
' sh {} "$(cd "$logs" && pwd)" <"$logs/programs" || { echo "valgrind found errors"; exit 1; }

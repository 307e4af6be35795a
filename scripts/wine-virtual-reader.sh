#!/bin/sh
# Runs one Windows program under Wine against a virtual reader:
#
#   scripts/wine-virtual-reader.sh [--com N] [--reader PATH] [--reader-arg ARG]...
#                                  [--] PROGRAM [ARG...]
#
# 1. starts zelvar-virtual-reader (PATH; else $ZELVAR_VIRTUAL_READER; else the
#    native build that scripts/test-windows.sh makes) with the ARGs given by
#    --reader-arg, one option word each, and reads its pty from its first line;
# 2. maps COM port N (default 5) of the test prefix onto that pty and runs
#    PROGRAM with its ARGs through `scripts/test-windows.sh run` (the prefix,
#    the time limit and the retries of every Windows test run);
# 3. ends the reader (SIGTERM) and waits for it.
#
# The program names the port itself, as COMN in its own arguments (N from 1
# to 9: a higher port opens only as \\.\COMN, as on Windows). Programs run at
# the same time in the same prefix must each use their own N: the tests that
# map the same port take turns through CTest's RESOURCE_LOCK wine_comN. The
# reader's standard error goes to this script's standard error. The exit
# status is the program's; 2 for a bad call, 3 when the reader did not start.
#
#   scripts/wine-virtual-reader.sh --com 7 --reader-arg -v \
#       build/windows/i686/serial_session_test.exe --port=COM7
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
com=5
reader=${ZELVAR_VIRTUAL_READER:-${ZELVAR_WINDOWS_BUILD:-$root/build/windows}/virtual-reader/tools/virtual_reader/zelvar-virtual-reader}
reader_args=""
# The reader's options, each word quoted for the eval below.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --com) com=$2; shift 2 ;;
    --reader) reader=$2; shift 2 ;;
    --reader-arg) reader_args="$reader_args $(quote "$2")"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "wine-virtual-reader.sh: no Windows program given" >&2; exit 2; }
case $com in *[!0-9]* | '' | 0*) echo "wine-virtual-reader.sh: bad COM number '$com'" >&2; exit 2 ;; esac
[ -x "$reader" ] || { echo "wine-virtual-reader.sh: no virtual reader at $reader" >&2; exit 3; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-wine-vr.XXXXXX")
pid=""
finish() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# exec: the background job's process id is the reader's own.
(eval "exec \"\$reader\"$reader_args") >"$work/pty" </dev/null &
pid=$!

# The pty's path is the reader's first line, printed once the pty is raw.
tries=0
while ! grep -q . "$work/pty" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 1000 ]; then
    echo "wine-virtual-reader.sh: the virtual reader did not start" >&2
    exit 3
  fi
  tries=$((tries + 1))
  sleep 0.01
done
pty=$(head -n 1 "$work/pty")

status=0
sh "$root/scripts/test-windows.sh" run "--com$com" "$pty" "$@" || status=$?
exit "$status"

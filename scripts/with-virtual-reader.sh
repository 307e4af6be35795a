#!/bin/sh
# Runs one command against a fresh virtual reader and stops the reader again:
#
#   scripts/with-virtual-reader.sh VIRTUAL_READER [READER_OPTION...] -- COMMAND [ARG...]
#
# The reader's pty path is added as the last argument of COMMAND; the exit
# code is COMMAND's. The reader's log (-v) goes to standard error afterwards.
# (Windows programs under Wine: scripts/wine-virtual-reader.sh.)
set -eu
reader=$1; shift
options=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options="$options $1"; shift; done
[ "${1:-}" = "--" ] || { echo "with-virtual-reader.sh: no -- COMMAND" >&2; exit 2; }
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-vr.XXXXXX")
# shellcheck disable=SC2086 # options are words
"$reader" -v --seconds 120 $options >"$work/out" 2>"$work/log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cat "$work/log" >&2
  rm -rf "$work"
}
trap cleanup EXIT
tries=0
until [ -s "$work/out" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with-virtual-reader.sh: the virtual reader did not start" >&2
    exit 1
  fi
  sleep 0.05
done
pty=$(head -n 1 "$work/out")
status=0
"$@" "$pty" || status=$?
exit $status

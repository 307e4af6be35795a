#!/bin/sh
# The main job: installs what is missing (Debian 12), builds the library and
# its tools, and shows the command-line tool zelvar at work against the
# virtual reader, a reader with a card served on a pty and reached through
# the library's own serial path. Every command is printed before it runs, so
# that it can be copied.
#
#   sh scripts/run.sh            build, then the session with the virtual reader
#   sh scripts/run.sh ARG...     build, then run zelvar ARG... (e.g. types, --help)
#
# ZELVAR_RUN_BUILD=DIR uses the tools of an existing build tree DIR instead,
# and installs and builds nothing (the test suite runs the session so).
#
# zelvar runs in the caller's directory: relative script, card file and
# --record paths are the caller's. The checkout is found from this script's
# own path.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVAR_RUN_BUILD:-$root/build/run}
zelvar=$build/tools/zelvar/zelvar
virtual_reader=$build/tools/virtual_reader/zelvar-virtual-reader

if [ -z "${ZELVAR_RUN_BUILD:-}" ]; then
  ZELVAR_WINDOWS=0 sh "$root/scripts/deps.sh"
  mkdir -p "$build"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAR_BUILD_TESTS=OFF \
           -DZELVAR_BUILD_BENCH=OFF && cmake --build "$build"; } >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "run.sh: the build failed (log: $build/build.log)" >&2
    exit 1
  fi
fi

if [ $# -gt 0 ]; then
  exec "$zelvar" "$@"
fi

echo "Built $build/libZelvarReader.so, $zelvar and $virtual_reader."
echo

# The virtual reader prints its pty's path on its first line; its log (-v:
# every block it receives and sends) goes to a file.
log="$build/virtual-reader.log"
out="$build/virtual-reader.out"
: >"$out"
"$virtual_reader" -v --seconds 120 >"$out" 2>"$log" &
reader_pid=$!
stop_reader() {
  kill "$reader_pid" 2>/dev/null || true
  wait "$reader_pid" 2>/dev/null || true
}
trap stop_reader EXIT
trap 'exit 1' INT TERM
tries=0
until [ -s "$out" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 "$reader_pid" 2>/dev/null; then
    cat "$log" >&2
    echo "run.sh: the virtual reader did not start" >&2
    exit 1
  fi
  sleep 0.05
done
pty=$(head -n 1 "$out")

echo "The virtual reader serves a card on $pty (started with: $virtual_reader -v)."
echo "Any name that is not a reader type key is a serial port, so the pty's path is the type name."
echo

# Prints the command as it can be typed (arguments with spaces quoted), then
# runs it.
run() {
  line="\$ $zelvar"
  for arg in "$@"; do
    case $arg in
      *" "*) line="$line \"$arg\"" ;;
      *) line="$line $arg" ;;
    esac
  done
  echo "$line"
  "$zelvar" "$@"
  echo
}
# What the virtual reader saw since the last call: the blocks on the line.
show_line() {
  echo "  on the line (the virtual reader's log):"
  tail -n +$((shown + 1)) "$log" | grep '^[<>]' | sed 's/^/    /'
  shown=$(wc -l <"$log")
  echo
}
shown=$(wc -l <"$log")

echo "== Is the reader there? A serial port cannot tell, it can only be opened."
run status "$pty"

echo "== Reset the card: its answer to reset."
run reset "$pty"
show_line

echo "== SELECT the application by name, traced (-v): the card answers 61 12,"
echo "   and the library fetches the 18 bytes with GET RESPONSE by itself."
run -v send "$pty" "00 A4 04 00 07 A0 00 00 02 47 10 01"
show_line

echo "== READ BINARY: 16 bytes from offset 0."
run send "$pty" "00 B0 00 00 10"

echo "== A script with expected status words (examples/session.script)."
run script "$pty" "$root/examples/session.script"

echo "== DES, with the library's DesEncrypt and DesDecrypt (a known-answer pair)."
echo "\$ $zelvar des encrypt 0123456789ABCDEF 4E6F772069732074"
cipher=$("$zelvar" des encrypt 0123456789ABCDEF 4E6F772069732074)
echo "$cipher"
if [ "$cipher" != "3F A4 0E 8A 98 4D 48 15" ]; then
  echo "run.sh: DES gave $cipher, not the known answer 3F A4 0E 8A 98 4D 48 15" >&2
  exit 1
fi
run des decrypt 0123456789ABCDEF 3FA40E8A984D4815

stop_reader
trap - EXIT
echo "Done: the virtual reader is stopped. More: sh scripts/run.sh --help, sh scripts/run.sh types."

# The second part, when pcscd is installed: the same kind of reader reached
# by PC/SC applications through the project's pcscd driver.
if [ -f "$build/tools/pcsc_driver/libifd-zelvar.so" ]; then
  echo
  sh "$root/scripts/pcsc-session.sh" "$build"
fi

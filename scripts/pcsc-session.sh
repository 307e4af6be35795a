#!/bin/sh
# The PC/SC path, shown: the virtual reader behind the project's pcscd driver
# (libifd-zelvar.so) in a private pcscd, reached by the PC/SC tools every
# Linux smart-card application uses. Every command is printed before it runs.
#
#   sh scripts/pcsc-session.sh BUILD     BUILD: a build tree with the driver
#
# The private pcscd runs in its own mount namespace (its own /run, so it
# never meets the system's daemon; an empty driver folder, so it touches no
# real USB reader): as root directly, otherwise in a user namespace. Where
# pcscd, the tools or namespaces are missing it says so and exits 0.
set -eu
cd "$(dirname "$0")/.."
build=${1:?usage: pcsc-session.sh BUILD}
driver=$(cd "$build" && pwd)/tools/pcsc_driver/libifd-zelvar.so
virtual_reader=$build/tools/virtual_reader/zelvar-virtual-reader

skip() {
  echo "(The PC/SC part is left out: $1.)"
  exit 0
}
pcscd=$(command -v pcscd || true)
[ -n "$pcscd" ] || { [ -x /usr/sbin/pcscd ] && pcscd=/usr/sbin/pcscd; } || true
[ -n "$pcscd" ] || skip "pcscd is not installed"
for tool in unshare pcsc_scan opensc-tool scriptor; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -f "$driver" ] || skip "the driver was not built (libpcsclite-dev missing?)"
drop_dir=$(pkg-config --variable=usbdropdir libpcsclite 2>/dev/null || echo /usr/lib/pcsc/drivers)
[ -d "$drop_dir" ] || skip "pcscd's driver folder $drop_dir is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-pcsc.XXXXXX")
mkdir -p "$work/run" "$work/nodrivers" "$work/reader.conf.d"
reader_pid=""
pcscd_pid=""
cleanup() {
  [ -z "$pcscd_pid" ] || { kill "$pcscd_pid" 2>/dev/null || true; wait "$pcscd_pid" 2>/dev/null || true; }
  [ -z "$reader_pid" ] || { kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$virtual_reader" --seconds 120 >"$work/reader.out" 2>"$work/reader.log" &
reader_pid=$!
tries=0
until [ -s "$work/reader.out" ]; do
  tries=$((tries + 1))
  [ $tries -le 100 ] && kill -0 "$reader_pid" 2>/dev/null || { cat "$work/reader.log" >&2; exit 1; }
  sleep 0.05
done
pty=$(head -n 1 "$work/reader.out")

echo "== The PC/SC path: the virtual reader on $pty behind pcscd, through the driver"
echo "   $driver. Its reader.conf.d entry:"
cat >"$work/reader.conf.d/zelvar" <<ENTRY
FRIENDLYNAME "Zelvar Virtual"
DEVICENAME $pty
LIBPATH $driver
CHANNELID 0
ENTRY
sed 's/^/    /' "$work/reader.conf.d/zelvar"

namespace="--mount --propagation private"
[ "$(id -u)" -eq 0 ] || namespace="--user --map-root-user $namespace"
# shellcheck disable=SC2086 # the options are words
unshare $namespace sh -c 'mount --bind "$1" /run && mount --bind "$2" "$3" && exec "$4" --foreground -c "$5"' \
  sh "$work/run" "$work/nodrivers" "$drop_dir" "$pcscd" "$work/reader.conf.d" >"$work/pcscd.log" 2>&1 &
pcscd_pid=$!
export PCSCLITE_CSOCK_NAME="$work/run/pcscd/pcscd.comm"
tries=0
until [ -S "$PCSCLITE_CSOCK_NAME" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 200 ] || ! kill -0 "$pcscd_pid" 2>/dev/null; then
    pcscd_pid=""
    skip "no private pcscd here ($(tail -n 1 "$work/pcscd.log"))"
  fi
  sleep 0.05
done
echo "   A private pcscd runs; clients reach it with PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME."
echo

reader="Zelvar Virtual 00 00"
echo "== The readers pcscd offers:"
echo "\$ pcsc_scan -r"
pcsc_scan -r
echo
echo "== The card's answer to reset, through OpenSC:"
echo "\$ opensc-tool -r '$reader' -a"
opensc-tool -r "$reader" -a
echo
echo "== SELECT: the card answers 61 12, the library fetches the FCI by itself;"
echo "   the application gets the FCI and 90 00 in one answer."
echo "\$ opensc-tool -r '$reader' -s 00A4040007A0000002471001"
opensc-tool -r "$reader" -s 00A4040007A0000002471001
echo
echo "== READ BINARY with scriptor:"
echo "\$ echo '00 B0 00 00 10' | scriptor -r '$reader'"
echo '00 B0 00 00 10' | scriptor -r "$reader" 2>&1
echo
echo "Done: pcscd and the virtual reader are stopped. Installing the driver for the"
echo "system's pcscd: docs/user-guide.md, \"PC/SC applications on Linux\"."

#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is
# missing. Needs root for apt-get; does nothing when all are present.
set -eu

# Build and native tests; the command-line tool (CLI11, nlohmann-json); the
# reference docs (doxygen); the Linux HID tests (FUSE); fuzzers, MSVC-style
# import libraries and consumers (clang, lld, llvm); memory checks (valgrind);
# the ctypes example (python3); the schema of the tool's JSON lines
# (python3-jsonschema); the test of the udev rule (udev's udevadm);
# the PC/SC driver and its tests against a private pcscd (pcscd,
# libpcsclite-dev, pcsc-tools, opensc); the Debian packages and their test in
# a clean Debian system (debhelper, lintian, mmdebstrap).
packages="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev binutils
  libcli11-dev nlohmann-json3-dev doxygen fuse3 libfuse3-dev clang lld llvm libclang-rt-14-dev valgrind python3
  python3-jsonschema udev pcscd libpcsclite-dev pcsc-tools opensc debhelper lintian mmdebstrap"
# Line editing and history at zelvar's prompt (libedit, BSD licence).
packages="$packages libedit-dev"
if [ "${ZELVAR_WINDOWS:-1}" = 1 ]; then
  packages="$packages g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64"
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
case "$missing" in
  *:i386*) $SUDO dpkg --add-architecture i386 ;;
esac
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing

#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is
# missing. Needs root for apt-get; does nothing when all are present.
set -eu

packages="cmake ninja-build g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev binutils"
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

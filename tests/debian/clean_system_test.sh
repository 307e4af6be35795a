#!/bin/sh
# The Debian packages in a clean Debian 12 system, where nothing of the build
# machine can stand in for what they lack:
#
#   sh tests/debian/clean_system_test.sh DEBS [WORK]
#
# DEBS is the folder of the built .deb files (sh scripts/package-debian.sh
# makes build/debian). mmdebstrap builds a minimal Debian 12 system in
# WORK/system (default build/debian-system) from the mirror apt uses here,
# with a C compiler, pkg-config and OpenSC's tools and nothing of ours; then,
# in a private mount and PID namespace (the machine's own mounts, devices,
# /run and services are not touched, and every process started there ends
# with it), system_checks.sh runs inside it with chroot: apt installs the
# packages, resolving what they need from their metadata alone; the tool,
# a C client, a private pcscd and udev use them; apt purges them and nothing
# of theirs may be left. The folder is removed afterwards.
#
# Needs root (mmdebstrap's root mode, chroot, mounts); without root it says
# so and skips.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
debs=$(cd "${1:?usage: clean_system_test.sh DEBS [WORK]}" && pwd)
work=${2:-$root/build/debian-system}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the clean-system test of the Debian packages needs root (mmdebstrap, chroot, mounts)"
  exit 0
fi

packages="libzelvarreader1 libzelvarreader-dev zelvar-tools libifd-zelvar zelvar-udev"
for p in $packages; do
  ls "$debs/${p}_"*.deb >/dev/null 2>&1 || { echo "no $p package in $debs" >&2; exit 1; }
done

system=$work/system
# A folder of the build tree only; never while anything is mounted below it.
remove_system() {
  if grep -q " ${system}[/ ]" /proc/self/mountinfo 2>/dev/null; then
    echo "something is still mounted below $system: not removed" >&2
    return 1
  fi
  rm -rf "$system"
}
remove_system
mkdir -p "$work"
trap 'remove_system' EXIT

started=$(date +%s)
# The system reaches the mirror through the sources apt uses here.
sources=""
for list in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$list" ]; then
    sources=$list
    break
  fi
done
echo "==== mmdebstrap: a minimal Debian 12 system in $system"
mmdebstrap --variant=apt --include=gcc,libc6-dev,pkg-config,opensc \
  --skip=cleanup/apt/lists bookworm "$system" $sources
made=$(date +%s)

# What the checks take with them into the system.
mkdir -p "$system/zelvar-test/debs"
for p in $packages; do
  cp "$debs/${p}_"*.deb "$system/zelvar-test/debs/"
done
cp "$here/system_checks.sh" "$here/soft_card_client.c" "$system/zelvar-test/"
[ -s "$system/etc/resolv.conf" ] || cp /etc/resolv.conf "$system/etc/resolv.conf"

# The namespace's mounts: the system's own /proc, a new pty instance, an
# empty /run (pcscd's socket), and for the udev check a sysfs tree of the
# check's making as /sys.
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare --mount --propagation private --pid --fork /bin/sh -eu -c '
  system=$1
  mount -t proc proc "$system/proc"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$system/dev/pts"
  mount -t tmpfs zelvar-run "$system/run"
  chroot "$system" /bin/sh /zelvar-test/system_checks.sh install
  chroot "$system" /bin/sh /zelvar-test/system_checks.sh sysfs
  mount --bind "$system/zelvar-test/sys" "$system/sys"
  chroot "$system" /bin/sh /zelvar-test/system_checks.sh udev
  umount "$system/sys"
  chroot "$system" /bin/sh /zelvar-test/system_checks.sh purge
' clean-system "$system"
finished=$(date +%s)
echo "clean-system test passed: $((made - started)) s for the system, $((finished - made)) s for the checks"

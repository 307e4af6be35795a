#!/bin/sh
# The checks inside the clean Debian system (run with chroot by
# clean_system_test.sh, which mounts /proc, /dev/pts, /run and, for the udev
# stage, /sys):
#
#   system_checks.sh install   apt installs the packages; zelvar --version, a
#                              C client built with pkg-config, a private pcscd
#                              with the documented reader.conf.d entry
#   system_checks.sh sysfs     writes the sysfs tree of two USB HID devices
#   system_checks.sh udev      udevadm test applies the packaged rule
#   system_checks.sh purge     apt purges them: nothing of theirs is left
set -eu
here=/zelvar-test
packages="libzelvarreader1 libzelvarreader-dev zelvar-tools libifd-zelvar zelvar-udev"
export DEBIAN_FRONTEND=noninteractive
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C.UTF-8
# The clients' caches (OpenSC's) stay out of the system's folders.
export HOME=/tmp/home
mkdir -p "$HOME"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The installed packages of the system, one "name:arch status" a line.
installed_list() {
  dpkg-query -W -f '${Package}:${Architecture} ${db:Status-Abbrev}\n' | sort
}

# Every path of the system but the mounted folders, the checks' own, and
# the package managers' databases, caches and logs.
system_files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path "$here" -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
    -o -path /var/log \) -prune -o -print | sort
}

# Waits up to 10 s for the command to succeed.
wait_for() {
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || return 1
    sleep 0.1
  done
}

stage_install() {
  # What apt brings in for them, from their metadata alone (pcscd, udev, ...),
  # goes in first and as apt would have marked it: then what the packages
  # themselves put on the system can be told from it.
  apt-get install -s -q "$here"/debs/*.deb | sed -n 's/^Inst \([^ ]*\) .*/\1/p' |
    grep -vxF "$(echo "$packages" | tr ' ' '\n')" >"$here/brought" || true
  echo "brought in for the packages: $(tr '\n' ' ' <"$here/brought")"
  if [ -s "$here/brought" ]; then
    # shellcheck disable=SC2046 # the package names are words
    apt-get install -y -q $(cat "$here/brought")
    # shellcheck disable=SC2046
    apt-mark auto $(cat "$here/brought") >/dev/null
  fi
  installed_list >"$here/before-install"
  system_files >"$here/files-before-install"

  apt-get install -y -q "$here"/debs/*.deb
  for p in $packages; do
    [ "$(dpkg-query -W -f '${db:Status-Abbrev}' "$p")" = "ii " ] || fail "$p is not installed"
  done
  installed_list | comm -13 "$here/before-install" - | cut -d: -f1 | sort >"$here/added"
  echo "$packages" | tr ' ' '\n' | sort | cmp -s - "$here/added" ||
    fail "apt installed more than the packages: $(tr '\n' ' ' <"$here/added")"

  # The driver package brings an example entry only, never an active one.
  if dpkg -L libifd-zelvar | grep -q '^/etc/'; then
    fail "libifd-zelvar installs below /etc: $(dpkg -L libifd-zelvar | grep '^/etc/')"
  fi

  echo "==== zelvar --version"
  version=$(zelvar --version)
  echo "$version"
  expected=$(dpkg-query -W -f '${Version}' zelvar-tools)
  case "$(echo "$version" | head -n 1)" in
    "zelvar $expected "*) ;;
    *) fail "zelvar is not version $expected" ;;
  esac
  library=$(echo "$version" | sed -n 's/^library //p')
  [ -e "$library" ] || fail "zelvar names no library file: $version"
  owner=$(dpkg -S "$(realpath "$library")" | cut -d: -f1)
  [ "$owner" = libzelvarreader1 ] || fail "$library belongs to '$owner', not libzelvarreader1"
  case "$library" in
    */libZelvarReader.so.1*) ;;
    *) fail "zelvar runs with $library, not with the library of soname libZelvarReader.so.1" ;;
  esac

  completion=/usr/share/bash-completion/completions/zelvar
  if dpkg -L zelvar-tools | grep -qx "$completion"; then
    # shellcheck disable=SC2016 # expanded by that bash
    bash -c '. "$1" && complete -p zelvar' completion "$completion" >/tmp/completion.out 2>&1 ||
      fail "bash does not take $completion: $(cat /tmp/completion.out)"
    echo "bash completion: $(cat /tmp/completion.out)"
  fi

  echo "==== a C client built with pkg-config: a software-card session"
  flags=$(pkg-config --cflags --libs ZelvarReader)
  echo "pkg-config --cflags --libs ZelvarReader: $flags"
  # Header and library lie in the compiler's own folders.
  case "$flags" in
    *-I* | *-L*) fail "pkg-config names folders the compiler searches anyway: $flags" ;;
  esac
  mkdir -p /tmp/client
  # shellcheck disable=SC2086 # the flags are words
  cc -Wall -Wextra -Werror "$here/soft_card_client.c" $flags -o /tmp/client/client
  readelf -d /tmp/client/client | grep -q 'Shared library: \[libZelvarReader\.so\.1\]' ||
    fail "the client does not ask for libZelvarReader.so.1: $(readelf -d /tmp/client/client | grep NEEDED)"
  (cd /tmp/client && ./client)

  echo "==== pcscd with the packaged driver and the documented entry"
  entry=/usr/share/doc/libifd-zelvar/examples/reader.conf.d/zelvar
  driver=/usr/lib/pcsc/drivers/serial/libifd-zelvar.so
  grep -q "^LIBPATH *$driver\$" "$entry" || fail "$entry does not name $driver"
  [ -e "$driver" ] || fail "$driver is missing"
  [ "$(grep -c '^DEVICENAME' "$entry")" = 1 ] || fail "$entry has not exactly one DEVICENAME"

  zelvar-virtual-reader >/tmp/virtual-reader.out 2>/tmp/virtual-reader.err &
  reader=$!
  pcscd=""
  trap 'kill $reader $pcscd 2>/dev/null || true' EXIT
  wait_for test -s /tmp/virtual-reader.out || fail "the virtual reader printed no pty"
  pty=$(head -n 1 /tmp/virtual-reader.out)
  [ -d /etc/reader.conf.d ] || fail "pcscd has no /etc/reader.conf.d"
  sed "s|^DEVICENAME.*|DEVICENAME   $pty|" "$entry" >/etc/reader.conf.d/zelvar-virtual
  pcscd --foreground --debug >/tmp/pcscd.log 2>&1 &
  pcscd=$!
  wait_for test -S /run/pcscd/pcscd.comm || fail "pcscd did not start: $(cat /tmp/pcscd.log)"
  atr=""
  answer() {
    atr=$(opensc-tool -a 2>&1) || return 1
    echo "$atr" | grep -qx '3b:8c:80:01:5a:45:4c:56:41:52:52:45:41:44:45:52:1e'
  }
  wait_for answer || fail "opensc-tool -a: $atr
pcscd: $(cat /tmp/pcscd.log)"
  echo "opensc-tool -a: $atr"
  grep -q "$driver" /tmp/pcscd.log || fail "pcscd's log does not name $driver"
  kill "$pcscd" "$reader"
  wait "$pcscd" "$reader" || true
  trap - EXIT
  rm /etc/reader.conf.d/zelvar-virtual
}

# One USB HID device of a sysfs tree, as the kernel lays it out: the USB
# device, its interface, the HID device and its hidraw node.
#   add_device ROOT NODE VENDOR PRODUCT (four upper-case hex digits each)
add_device() {
  sys=$1 node=$2 vendor=$3 product=$4
  port=1-$((node + 1))
  usb=$sys/devices/usb1/$port
  interface=$usb/$port:1.0
  hid=$interface/0003:$vendor:$product.000$((node + 1))
  hidraw=$hid/hidraw/hidraw$node
  lower_id=$(echo "$vendor/$product" | tr 'A-F' 'a-f')
  mkdir -p "$hidraw" "$sys/class/hidraw" "$sys/bus/usb" "$sys/bus/hid"
  ln -s ../.. "$hidraw/device"
  ln -s "$(realpath --relative-to="$sys/class/hidraw" "$hidraw")" "$sys/class/hidraw/hidraw$node"
  for at in "$usb:bus/usb" "$interface:bus/usb" "$hid:bus/hid" "$hidraw:class/hidraw"; do
    ln -s "$(realpath --relative-to="${at%:*}" "$sys/${at##*:}")" "${at%:*}/subsystem"
  done
  printf 'DEVTYPE=usb_device\nPRODUCT=%s/100\nTYPE=0/0/0\n' "$lower_id" >"$usb/uevent"
  echo "${lower_id%/*}" >"$usb/idVendor"
  echo "${lower_id#*/}" >"$usb/idProduct"
  printf 'DEVTYPE=usb_interface\nDRIVER=usbhid\nPRODUCT=%s/100\nINTERFACE=3/0/0\n' "$lower_id" \
    >"$interface/uevent"
  echo 03 >"$interface/bInterfaceClass"
  echo 00 >"$interface/bInterfaceSubClass"
  echo 00 >"$interface/bInterfaceProtocol"
  printf 'DRIVER=hid-generic\nHID_ID=0003:0000%s:0000%s\nHID_NAME=Test Device\n' "$vendor" "$product" \
    >"$hid/uevent"
  printf 'MAJOR=243\nMINOR=%s\nDEVNAME=hidraw%s\n' "$node" "$node" >"$hidraw/uevent"
  echo "243:$node" >"$hidraw/dev"
  echo "/${hidraw#"$sys"/}"
}

stage_sysfs() {
  rm -rf "$here/sys"
  # A reader of the model table (KR450) and another product of its vendor.
  add_device "$here/sys" 0 1A56 EE01 >"$here/reader-device"
  add_device "$here/sys" 1 1A56 0001 >"$here/other-device"
}

stage_udev() {
  echo "==== udevadm test with the packaged rule"
  rule=/usr/lib/udev/rules.d/70-zelvar-hid.rules
  [ "$(dpkg -S "$rule" | cut -d: -f1)" = zelvar-udev ] || fail "$rule is not zelvar-udev's"
  for which in reader other; do
    device=$(cat "$here/$which-device")
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$device" >"/tmp/udev-$which.log" 2>&1 ||
      fail "udevadm test $device: $(cat "/tmp/udev-$which.log")"
    grep -q "^DEVPATH=$device\$" "/tmp/udev-$which.log" ||
      fail "udev did not read $device: $(cat "/tmp/udev-$which.log")"
  done
  log=/tmp/udev-reader.log
  grep -q "$rule:[0-9]* MODE 0660" "$log" || fail "the rule set no MODE 0660 on the reader: $(cat "$log")"
  grep -q "$rule:[0-9]* GROUP " "$log" || fail "the rule set no GROUP on the reader: $(cat "$log")"
  grep -q '^TAGS=.*:uaccess:' "$log" || fail "the reader is not tagged uaccess: $(cat "$log")"
  if grep -q "$rule:[0-9]* MODE" /tmp/udev-other.log; then
    fail "the rule granted another product of the vendor: $(cat /tmp/udev-other.log)"
  fi
  grep "$rule" "$log"
}

stage_purge() {
  echo "==== apt-get purge"
  for p in $packages; do
    dpkg -L "$p"
  done | grep -vx '/\.' | sort -u >"$here/files"
  # shellcheck disable=SC2086 # the package names are words
  apt-get purge -y -q $packages
  for p in $packages; do
    state=$(dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    case "$state" in
      "" | "un ") ;;
      *) fail "$p is left in state '$state'" ;;
    esac
    if ls /var/lib/dpkg/info/"$p".* /var/lib/dpkg/info/"$p":* >/dev/null 2>&1; then
      fail "dpkg still holds files of $p"
    fi
  done
  # A path of theirs may remain only as a folder that another package owns.
  while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then
      continue
    fi
    fail "$path is left after the purge"
  done <"$here/files"
  # Nor anything that their maintainer scripts made: the system holds the
  # paths it held before they came.
  system_files | comm -13 "$here/files-before-install" - >"$here/new"
  [ ! -s "$here/new" ] || fail "left after the purge: $(cat "$here/new")"
  if ldconfig -p | grep -q ZelvarReader; then
    fail "the loader's cache still lists the library: $(ldconfig -p | grep ZelvarReader)"
  fi
  echo "purged: nothing of the packages is left"
}

case "${1:-}" in
  install) stage_install ;;
  sysfs) stage_sysfs ;;
  udev) stage_udev ;;
  purge) stage_purge ;;
  *) fail "usage: system_checks.sh install|sysfs|udev|purge" ;;
esac

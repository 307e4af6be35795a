#!/bin/sh
# Builds the Debian packages with Debian's own tools (dpkg-buildpackage and
# debhelper, from debian/) and checks them with lintian:
#
#   sh scripts/package-debian.sh [OUT]
#
# OUT (default build/debian; a relative OUT is taken from the top of the
# tree) is removed and made anew, then receives the source package, the five
# binary packages, the .buildinfo and the .changes; the build itself runs in
# a copy of the tree below OUT, so the tree stays as it was. Installs the build
# dependencies first when any is missing (scripts/deps.sh, as root). Fails
# when lintian reports an error or a warning.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/debian}
jobs=${ZELVAR_JOBS:-$(nproc 2>/dev/null || echo 4)}

ZELVAR_WINDOWS=0 sh scripts/deps.sh

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
source=$(dpkg-parsechangelog -l debian/changelog -S Source)
rm -rf "$out"
mkdir -p "$out/$source-$version"
out=$(cd "$out" && pwd)
# The tree as a checkout holds it: no build folders, no repository.
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$out/$source-$version" -xf -

echo "==== dpkg-buildpackage ($source $version)"
(cd "$out/$source-$version" && dpkg-buildpackage --build=full --no-sign -j"$jobs")
rm -rf "${out:?}/$source-$version"

changes=$out/${source}_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).changes
echo "==== lintian"
lintian --fail-on error,warning "$changes"
echo "Debian packages in $out:"
ls "$out"/*.deb

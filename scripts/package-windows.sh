#!/bin/sh
# The Windows package: builds the 32-bit ZelvarReader.dll and zelvar.exe
# (optimized, stripped: the tested build type) and makes of the installed tree one ZIP,
# build/package/ZelvarReader-<version>-win32.zip: the DLL, both import
# libraries, the .def, the header, zelvar.exe, the CMake and pkg-config files
# and a short README.
#
#   sh scripts/package-windows.sh
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/deps.sh
dir=$root/build/package/i686
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_WERROR=ON \
  -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"
cmake --build "$dir"
(cd "$dir" && cpack -G ZIP -B "$root/build/package")
ls "$root"/build/package/ZelvarReader-*-win32.zip

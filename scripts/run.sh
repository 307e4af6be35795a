#!/bin/sh
# The main job: sets up what is missing and builds the library. (It runs the
# command-line tool against the built-in virtual reader once the tool exists.)
set -eu
cd "$(dirname "$0")/.."
ZELVAR_WINDOWS=0 sh scripts/deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_BENCH=OFF
cmake --build build/run
if [ -x build/run/tools/zelvar ]; then
  exec build/run/tools/zelvar "$@"
fi
echo "built build/run/libZelvarReader.so"

#!/bin/sh
# DES beside OpenSSL on both architectures in one run: bench/des_bench built
# for x86-64 (as the native library is) and for i686 as the 32-bit DLL is
# built (g++ -m32 -fno-pic, see cmake/toolchain-linux-i686.cmake), each
# linked with the OpenSSL of its own architecture, run in turn, then the
# medians:
#
#   sh scripts/bench-des.sh        # 5 runs of each, interleaved
#   sh scripts/bench-des.sh 9      # 9 runs of each
#
# Each run is des_bench's BM_OursOverOpenSsl (the per-call encrypt and decrypt
# pair, a new random key every call, beside OpenSSL's DES_set_key_unchecked +
# DES_ecb_encrypt), BM_OursOverOpenSslChained (the same with each call's
# output the next call's input block, as a CBC chain or a MAC computes) and
# BM_Split (the key schedule and the rounds apart), 5 repetitions each; the
# tables give the median over the runs of each run's median. The runs are
# pinned to one CPU (ZELVAR_BENCH_CPU, default the last one) when taskset is
# there. Timings on a shared machine are noisy: the load average is printed
# beside them.
#
# Set-up: on a Debian machine it installs what it needs and is missing (as
# root, or through sudo): the native build's packages (scripts/deps.sh
# without the Windows ones) and the 32-bit ones, gcc-multilib, g++-multilib,
# libssl-dev:i386 and libbenchmark-dev:i386. It first asks apt what the
# installation would do and stops if apt would remove any package (the
# mingw-w64 and Wine packages of the test command stay as they are).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
jobs=${ZELVAR_JOBS:-6}
out=$root/build/bench
repetitions=5

if [ "$(uname -m)" != x86_64 ]; then
  echo "bench-des.sh: needs an x86-64 Linux machine (this is $(uname -m))" >&2
  exit 2
fi

# ---- Set-up ------------------------------------------------------------------

ZELVAR_WINDOWS=0 sh scripts/deps.sh

packages="gcc-multilib g++-multilib libssl-dev:i386 libbenchmark-dev:i386"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  removed=$(apt-get -s install --no-install-recommends $missing | sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ')
  if [ -n "$removed" ]; then
    echo "bench-des.sh: installing$missing would remove: $removed" >&2
    echo "bench-des.sh: not installing; install the 32-bit packages by hand" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# ---- Builds ------------------------------------------------------------------

options="-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_WERROR=ON -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_DOCS=OFF"
# shellcheck disable=SC2086
cmake -S "$root" -B "$out/x86_64" $options >/dev/null
# shellcheck disable=SC2086
cmake -S "$root" -B "$out/i686" $options -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-linux-i686.cmake" >/dev/null
for arch in x86_64 i686; do
  cmake --build "$out/$arch" -j "$jobs" --target des_bench >/dev/null
done

# ---- Runs, interleaved ------------------------------------------------------

pin=""
if command -v taskset >/dev/null 2>&1; then
  cpu=${ZELVAR_BENCH_CPU:-$(($(nproc) - 1))}
  pin="taskset -c $cpu"
fi
results=$out/results
rm -rf "$results"
mkdir -p "$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
i=1
while [ "$i" -le "$runs" ]; do
  for arch in x86_64 i686; do
    $pin "$out/$arch/bench/des_bench" --benchmark_filter='^BM_(OursOverOpenSsl|OursOverOpenSslChained|Split)$' \
      --benchmark_repetitions=$repetitions --benchmark_report_aggregates_only=true \
      --benchmark_format=json >"$results/$arch-$i.json"
  done
  i=$((i + 1))
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- The medians ---------------------------------------------------------------

python3 - "$results" "$runs" <<'EOF'
import json, statistics, sys

results, runs = sys.argv[1], int(sys.argv[2])
goals = {"x86_64": 0.44, "i686": 0.46}
calls = {"independent": "BM_OursOverOpenSsl", "chained": "BM_OursOverOpenSslChained"}

def medians(arch):
    """Benchmark -> counter name -> median over the runs of each run's median."""
    values = {}
    for i in range(1, runs + 1):
        with open(f"{results}/{arch}-{i}.json") as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name") != "median":
                    continue
                counters = values.setdefault(b["run_name"], {})
                for key, value in b.items():
                    if isinstance(value, float) and ("_ns" in key or key.startswith("ratio")):
                        counters.setdefault(key, []).append(value)
    return {name: {key: statistics.median(v) for key, v in c.items()} for name, c in values.items()}

print(f"\nmedians of {runs} interleaved runs (ns per call)\n")
print(f"{'':8} {'calls':12} {'ours enc':>9} {'ours dec':>9} {'OpenSSL enc':>12} {'OpenSSL dec':>12} {'ratio':>7} {'goal':>6}")
table = {arch: medians(arch) for arch in goals}
for arch, byName in table.items():
    for kind, name in calls.items():
        m = byName[name]
        verdict = "met" if m["ratio_both"] <= goals[arch] else "NOT met"
        print(f"{arch:8} {kind:12} {m['ours_enc_ns']:9.1f} {m['ours_dec_ns']:9.1f} {m['ssl_enc_ns']:12.1f}"
              f" {m['ssl_dec_ns']:12.1f} {m['ratio_both']:7.3f} {goals[arch]:6.2f} {verdict}")
print("\nthe halves apart (encryption; ours / OpenSSL)\n")
print(f"{'':8} {'schedule':>17} {'ratio':>6} {'rounds':>17} {'ratio':>6} {'ours rounds / OpenSSL call':>27}")
for arch, byName in table.items():
    m = byName["BM_Split"]
    print(f"{arch:8} {m['ours_schedule_ns']:7.1f} / {m['ssl_schedule_ns']:7.1f} {m['ratio_schedule']:6.3f}"
          f" {m['ours_rounds_ns']:7.1f} / {m['ssl_rounds_ns']:7.1f} {m['ratio_rounds']:6.3f}"
          f" {m['ratio_rounds_to_ssl_call']:27.3f}")
EOF

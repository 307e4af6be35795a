// Per-call cost of DesEncrypt and DesDecrypt beside OpenSSL's per-call pair
// DES_set_key_unchecked + DES_ecb_encrypt, in one run. Every call takes a new
// key and block from a pool of random ones, so each call pays for its key
// schedule, as a caller of the exports does. BM_OursOverOpenSsl prints the
// ratio ours / OpenSSL as counters; run with --benchmark_repetitions=10 and
// read its _median line.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "zelvar_reader.h"

namespace {

using Block = std::array<std::uint8_t, 8>;

constexpr std::size_t kPoolSize = 1024;  // a power of two

// Not const: OpenSSL's const_DES_cblock is not const (it only reads).
struct Pool {
  std::vector<Block> keys;
  std::vector<Block> blocks;
  Pool() : keys(kPoolSize), blocks(kPoolSize) {
    std::mt19937_64 rng(0xBE7Cu);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      for (Block* b : {&keys[i], &blocks[i]}) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8; ++j) (*b)[j] = static_cast<std::uint8_t>(v >> (8 * j));
      }
    }
  }
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

Block g_sink{};

// One call on pool entry i, each way.
void OursEncryptAt(std::size_t i) {
  DesEncrypt(g_sink.data(), ThePool().blocks[i].data(), ThePool().keys[i].data());
  benchmark::DoNotOptimize(g_sink);
  benchmark::ClobberMemory();
}

void OursDecryptAt(std::size_t i) {
  DesDecrypt(g_sink.data(), ThePool().blocks[i].data(), ThePool().keys[i].data());
  benchmark::DoNotOptimize(g_sink);
  benchmark::ClobberMemory();
}

void OpenSslAt(std::size_t i, int direction) {
  Pool& pool = ThePool();
  DES_key_schedule schedule;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(pool.keys[i].data()), &schedule);
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(pool.blocks[i].data()),
                  reinterpret_cast<DES_cblock*>(g_sink.data()), &schedule, direction);
  benchmark::DoNotOptimize(g_sink);
  benchmark::ClobberMemory();
}

void OpenSslEncryptAt(std::size_t i) { OpenSslAt(i, DES_ENCRYPT); }
void OpenSslDecryptAt(std::size_t i) { OpenSslAt(i, DES_DECRYPT); }

using Call = void (*)(std::size_t);

template <Call kCall>
void PerCall(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    kCall(i);
    i = (i + 1) & (kPoolSize - 1);
  }
}

BENCHMARK(PerCall<&OursEncryptAt>)->Name("BM_ZelvarEncrypt");
BENCHMARK(PerCall<&OpenSslEncryptAt>)->Name("BM_OpenSslEncrypt");
BENCHMARK(PerCall<&OursDecryptAt>)->Name("BM_ZelvarDecrypt");
BENCHMARK(PerCall<&OpenSslDecryptAt>)->Name("BM_OpenSslDecrypt");

// Nanoseconds for one pass over the pool.
template <Call kCall>
double PassNs() {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPoolSize; ++i) kCall(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// The ratio, measured side by side: each iteration times one pass over the
// pool for each of the four calls in turn, so that all four see the same
// state of the machine. The counters give ns per call and ours / OpenSSL.
void BM_OursOverOpenSsl(benchmark::State& state) {
  double oursEnc = 0;
  double oursDec = 0;
  double sslEnc = 0;
  double sslDec = 0;
  for (auto _ : state) {
    oursEnc += PassNs<&OursEncryptAt>();
    sslEnc += PassNs<&OpenSslEncryptAt>();
    oursDec += PassNs<&OursDecryptAt>();
    sslDec += PassNs<&OpenSslDecryptAt>();
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(kPoolSize);
  state.counters["ours_enc_ns"] = oursEnc / calls;
  state.counters["ssl_enc_ns"] = sslEnc / calls;
  state.counters["ours_dec_ns"] = oursDec / calls;
  state.counters["ssl_dec_ns"] = sslDec / calls;
  state.counters["ratio_enc"] = oursEnc / sslEnc;
  state.counters["ratio_dec"] = oursDec / sslDec;
  state.counters["ratio_both"] = (oursEnc + oursDec) / (sslEnc + sslDec);
}

BENCHMARK(BM_OursOverOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Per-call cost of DesEncrypt and DesDecrypt beside OpenSSL's per-call pair
// DES_set_key_unchecked + DES_ecb_encrypt, in one run. Every call takes a new
// key and block from a pool of random ones, so each call pays for its key
// schedule, as a caller of the exports does. BM_OursOverOpenSsl prints the
// ratio ours / OpenSSL as counters; run with --benchmark_repetitions=10 and
// read its _median line. BM_OursOverOpenSslChained does the same with every
// call's output the next call's input block, as a CBC chain or a MAC
// computes: there a call cannot start its rounds before the one before it
// has stored its result, so it measures a call's latency where the
// independent calls measure its throughput. BM_Split times the two halves of a call apart, on
// both sides: the key schedule alone, and the rounds alone on a schedule made
// beforehand. scripts/bench-des.sh builds this for x86-64 and for i686 (as
// the 32-bit DLL is built) and runs both side by side.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "des_split.h"
#include "zelvar_reader.h"

namespace {

using Block = std::array<std::uint8_t, 8>;

constexpr std::size_t kPoolSize = 1024;  // a power of two
// Schedules kept for the rounds-alone timings (a power of two): few enough
// that both sides' schedules stay in the first-level cache, as a schedule
// made just before its rounds would be.
constexpr std::size_t kSchedules = 64;

// Not const: OpenSSL's const_DES_cblock is not const (it only reads).
struct Pool {
  std::vector<Block> keys;
  std::vector<Block> blocks;
  std::vector<DES_key_schedule> sslSchedules;  // of the first keys, for the split timings
  Pool() : keys(kPoolSize), blocks(kPoolSize), sslSchedules(kSchedules) {
    std::mt19937_64 rng(0xBE7Cu);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      for (Block* b : {&keys[i], &blocks[i]}) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8; ++j) (*b)[j] = static_cast<std::uint8_t>(v >> (8 * j));
      }
    }
    for (std::size_t i = 0; i < kSchedules; ++i) {
      DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(keys[i].data()), &sslSchedules[i]);
    }
    des_split::PrepareSchedules(keys[0].data(), kSchedules);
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

// Chained: the block is the previous call's output, encrypted (decrypted) in
// place under pool key i.
Block g_chain{};

void OursEncryptChainedAt(std::size_t i) {
  DesEncrypt(g_chain.data(), g_chain.data(), ThePool().keys[i].data());
  benchmark::DoNotOptimize(g_chain);
  benchmark::ClobberMemory();
}

void OursDecryptChainedAt(std::size_t i) {
  DesDecrypt(g_chain.data(), g_chain.data(), ThePool().keys[i].data());
  benchmark::DoNotOptimize(g_chain);
  benchmark::ClobberMemory();
}

void OpenSslChainedAt(std::size_t i, int direction) {
  DES_key_schedule schedule;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(ThePool().keys[i].data()), &schedule);
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(g_chain.data()), reinterpret_cast<DES_cblock*>(g_chain.data()),
                  &schedule, direction);
  benchmark::DoNotOptimize(g_chain);
  benchmark::ClobberMemory();
}

void OpenSslEncryptChainedAt(std::size_t i) { OpenSslChainedAt(i, DES_ENCRYPT); }
void OpenSslDecryptChainedAt(std::size_t i) { OpenSslChainedAt(i, DES_DECRYPT); }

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
BENCHMARK(PerCall<&OursEncryptChainedAt>)->Name("BM_ZelvarEncryptChained");
BENCHMARK(PerCall<&OpenSslEncryptChainedAt>)->Name("BM_OpenSslEncryptChained");
BENCHMARK(PerCall<&OursDecryptChainedAt>)->Name("BM_ZelvarDecryptChained");
BENCHMARK(PerCall<&OpenSslDecryptChainedAt>)->Name("BM_OpenSslDecryptChained");

// Nanoseconds for one pass over the pool.
template <Call kCall>
double PassNs() {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPoolSize; ++i) kCall(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Side by side: each iteration times one pass over the pool for each call in
// turn, so that all of them see the same state of the machine. Gives ns per
// call of each.
template <Call... kCalls>
std::array<double, sizeof...(kCalls)> NsPerCallSideBySide(benchmark::State& state) {
  std::array<double, sizeof...(kCalls)> ns{};
  for (auto _ : state) {
    std::size_t k = 0;
    ((ns[k++] += PassNs<kCalls>()), ...);
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(kPoolSize);
  for (double& n : ns) n /= calls;
  return ns;
}

// The ratio, measured side by side. The counters give ns per call and
// ours / OpenSSL.
void SetRatioCounters(benchmark::State& state, const std::array<double, 4>& ns) {
  const auto [oursEnc, sslEnc, oursDec, sslDec] = ns;
  state.counters["ours_enc_ns"] = oursEnc;
  state.counters["ssl_enc_ns"] = sslEnc;
  state.counters["ours_dec_ns"] = oursDec;
  state.counters["ssl_dec_ns"] = sslDec;
  state.counters["ratio_enc"] = oursEnc / sslEnc;
  state.counters["ratio_dec"] = oursDec / sslDec;
  state.counters["ratio_both"] = (oursEnc + oursDec) / (sslEnc + sslDec);
}

void BM_OursOverOpenSsl(benchmark::State& state) {
  SetRatioCounters(state,
                   NsPerCallSideBySide<&OursEncryptAt, &OpenSslEncryptAt, &OursDecryptAt, &OpenSslDecryptAt>(state));
}

void BM_OursOverOpenSslChained(benchmark::State& state) {
  SetRatioCounters(state, NsPerCallSideBySide<&OursEncryptChainedAt, &OpenSslEncryptChainedAt, &OursDecryptChainedAt,
                                              &OpenSslDecryptChainedAt>(state));
}

BENCHMARK(BM_OursOverOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursOverOpenSslChained)->Unit(benchmark::kMicrosecond);

// The halves apart, encryption only (decryption is the same work with the
// round keys in reverse order).
void OursScheduleAt(std::size_t i) {
  des_split::ScheduleOnly(ThePool().keys[i].data());
  benchmark::ClobberMemory();
}

void OursRoundsAt(std::size_t i) {
  des_split::RoundsOnly(g_sink.data(), ThePool().blocks[i].data(), i & (kSchedules - 1));
  benchmark::DoNotOptimize(g_sink);
  benchmark::ClobberMemory();
}

DES_key_schedule g_sslScheduleSink;

void OpenSslScheduleAt(std::size_t i) {
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(ThePool().keys[i].data()), &g_sslScheduleSink);
  benchmark::DoNotOptimize(g_sslScheduleSink);
  benchmark::ClobberMemory();
}

void OpenSslRoundsAt(std::size_t i) {
  Pool& pool = ThePool();
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(pool.blocks[i].data()),
                  reinterpret_cast<DES_cblock*>(g_sink.data()), &pool.sslSchedules[i & (kSchedules - 1)], DES_ENCRYPT);
  benchmark::DoNotOptimize(g_sink);
  benchmark::ClobberMemory();
}

// Side by side as in BM_OursOverOpenSsl: ns per call of each half, the
// ratios ours / OpenSSL, and our rounds alone over OpenSSL's whole call
// (schedule and encryption), the floor of the ratio that BM_OursOverOpenSsl
// gives.
void BM_Split(benchmark::State& state) {
  const auto [oursSchedule, sslSchedule, oursRounds, sslRounds, sslCall] =
      NsPerCallSideBySide<&OursScheduleAt, &OpenSslScheduleAt, &OursRoundsAt, &OpenSslRoundsAt, &OpenSslEncryptAt>(
          state);
  state.counters["ours_schedule_ns"] = oursSchedule;
  state.counters["ssl_schedule_ns"] = sslSchedule;
  state.counters["ours_rounds_ns"] = oursRounds;
  state.counters["ssl_rounds_ns"] = sslRounds;
  state.counters["ratio_schedule"] = oursSchedule / sslSchedule;
  state.counters["ratio_rounds"] = oursRounds / sslRounds;
  state.counters["ratio_rounds_to_ssl_call"] = oursRounds / sslCall;
}

BENCHMARK(BM_Split)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

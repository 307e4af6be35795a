// Per-call cost of DesEncrypt and DesDecrypt beside OpenSSL's per-call pair
// DES_set_key_unchecked + DES_ecb_encrypt, in one run. Every call takes a new
// key and block from a pool of random ones, so each call pays for its key
// schedule, as a caller of the exports does. After the run the program prints
// ours / OpenSSL per direction and for encrypt and decrypt together, from the
// medians when run with --benchmark_repetitions=N (N > 1), else from the
// single runs.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelvar_reader.h"

namespace {

using Block = std::array<std::uint8_t, 8>;

constexpr std::size_t kPoolSize = 1024;  // a power of two

// Non-const: OpenSSL's const_DES_cblock is not const (it reads them only).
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

void ZelvarCall(benchmark::State& state, bool encrypt) {
  const Pool& pool = ThePool();
  Block out{};
  std::size_t i = 0;
  for (auto _ : state) {
    if (encrypt) {
      DesEncrypt(out.data(), pool.blocks[i].data(), pool.keys[i].data());
    } else {
      DesDecrypt(out.data(), pool.blocks[i].data(), pool.keys[i].data());
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (kPoolSize - 1);
  }
}

void OpenSslCall(benchmark::State& state, bool encrypt) {
  Pool& pool = ThePool();
  Block out{};
  std::size_t i = 0;
  for (auto _ : state) {
    DES_key_schedule schedule;
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(pool.keys[i].data()), &schedule);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(pool.blocks[i].data()),
                    reinterpret_cast<DES_cblock*>(out.data()), &schedule, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (kPoolSize - 1);
  }
}

void BM_ZelvarEncrypt(benchmark::State& state) { ZelvarCall(state, true); }
void BM_ZelvarDecrypt(benchmark::State& state) { ZelvarCall(state, false); }
void BM_OpenSslEncrypt(benchmark::State& state) { OpenSslCall(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { OpenSslCall(state, false); }

BENCHMARK(BM_ZelvarEncrypt);
BENCHMARK(BM_OpenSslEncrypt);
BENCHMARK(BM_ZelvarDecrypt);
BENCHMARK(BM_OpenSslDecrypt);

// The console output as usual, plus the ns per call of each benchmark: the
// median aggregate where there is one, else the (last) single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double ns = run.GetAdjustedRealTime() * NsPerUnit(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = ns;
      } else {
        singles_[name] = ns;
      }
    }
  }

  void PrintRatios() const {
    const auto& source = medians_.empty() ? singles_ : medians_;
    const char* what = medians_.empty() ? "single runs" : "medians";
    const auto get = [&](const char* name) {
      const auto it = source.find(name);
      return it == source.end() ? 0.0 : it->second;
    };
    const double oursEnc = get("BM_ZelvarEncrypt");
    const double oursDec = get("BM_ZelvarDecrypt");
    const double sslEnc = get("BM_OpenSslEncrypt");
    const double sslDec = get("BM_OpenSslDecrypt");
    std::printf("\nns per call (%s): ours / OpenSSL\n", what);
    Line("encrypt", oursEnc, sslEnc);
    Line("decrypt", oursDec, sslDec);
    Line("both", oursEnc + oursDec, sslEnc + sslDec);
  }

 private:
  static double NsPerUnit(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1.0;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1.0;
  }

  static void Line(const char* label, double ours, double ssl) {
    if (ours <= 0.0 || ssl <= 0.0) {
      std::printf("  %-8s not measured in this run\n", label);
      return;
    }
    std::printf("  %-8s %8.1f / %8.1f   ratio %.3f\n", label, ours, ssl, ours / ssl);
  }

  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

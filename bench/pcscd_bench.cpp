// What serial readers that never answer (switched off, or a port with nothing
// on it) cost pcscd: four silent virtual readers behind the project's driver
// in a private pcscd (as the PC/SC tests run it), and the daemon's CPU time
// over a window of wall time, from its start on (its first probes of the
// readers included). The driver holds a failing reader off for 1 s, doubling
// up to 30 s, so after the first probes a silent reader is asked about twice
// a minute; the goal is 0.05 core at most over a minute.
//
// BM_SilentReadersInPcscd/SECONDS prints cores (pcscd's CPU seconds over the
// window's wall seconds) and probes (the blocks the readers were sent, each
// the reset of one presence check). Skips where no private pcscd can run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pcsc/pcscd_harness.h"
#include "support/process.h"

namespace {

using zelvar::test::PrivatePcscd;
using zelvar::test::VirtualReaderProcess;

constexpr int kReaders = 4;

// The user and system CPU time of a process so far, in seconds; below 0 when
// it cannot be read.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The fields after the command name (which may hold spaces) start after ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_SilentReadersInPcscd(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    VirtualReaderProcess readers[kReaders];
    PrivatePcscd pcscd;
    for (int i = 0; i < kReaders; ++i) {
      if (!readers[i].Start(ZELVAR_VIRTUAL_READER_PATH, {"--silent", "-v"})) {
        state.SkipWithError(("virtual reader: " + readers[i].Log()).c_str());
        return;
      }
      pcscd.AddReader("zelvar-" + std::to_string(i), "Zelvar Silent " + std::to_string(i),
                      readers[i].DevicePath());
    }
    std::string reason;
    if (pcscd.Start(&reason) != PrivatePcscd::StartResult::kRunning) {
      state.SkipWithError(("no private pcscd: " + reason).c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + window);
    const double cpu = CpuSeconds(pcscd.Pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t probes = 0;
    for (const VirtualReaderProcess& reader : readers) probes += reader.BlocksReceived();
    if (!pcscd.Running() || cpu < 0) {
      state.SkipWithError("pcscd ended during the window");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["cores"] = cpu / wall;
    state.counters["probes"] = static_cast<double>(probes);
  }
}
BENCHMARK(BM_SilentReadersInPcscd)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// The serial reader on the native backend over a real pty: what its waits
// cost the processor, and what the guard after a block costs a good line.
//
// BM_SilentWait: one command to a reader that never answers (the far end of
// the pty is held open and reads nothing), on a freshly opened port, so the
// exchange waits out its whole deadline of a little over a second. It prints
// cpu_per_wall: the process's CPU seconds per second of that wait (the goal
// on Linux: at most 0.05).
//
// BM_GoodExchange/P: a far end that answers every block at once (02 90 00)
// and the application pausing P ms between its commands. It prints
// exchange_ms: the wall time of one ICC_tsi_api; back to back (P = 0) that
// includes the guard after the previous block, after a pause of more than
// 40 ms none of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zelvar_reader.h"

namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A pty whose master the benchmark holds; the slave's path is the port.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      const char* name = ::ptsname(master);
      if (name != nullptr) path = name;
    }
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string path;
};

const std::uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

void BM_SilentWait(benchmark::State& state) {
  Pty pty;
  if (pty.path.empty()) {
    state.SkipWithError("no pty");
    return;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const ReaderHandle handle = CT_open(pty.path.c_str());
    if (handle == 0) {
      state.SkipWithError("the pty does not open");
      return;
    }
    std::uint8_t resp[64];
    std::uint8_t len = sizeof resp;
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    const std::int32_t sw = ICC_tsi_api(handle, sizeof kReadBinary, kReadBinary, &len, resp);
    wall += Seconds(CLOCK_MONOTONIC) - wall0;
    cpu += Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    benchmark::DoNotOptimize(sw);
    CT_close(handle);
    // The command went into the pty; drop it so the next open starts clean.
    std::uint8_t sink[256];
    while (::read(pty.master, sink, sizeof sink) > 0) {
    }
  }
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  state.counters["wait_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SilentWait)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers every CommandBlock on the master with 02 90 00 until told to stop.
class Responder {
 public:
  explicit Responder(int master) : master_(master), thread_([this] { Run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    std::vector<std::uint8_t> pending;
    while (!stop_) {
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 3 && pending.size() >= 3u + pending[2]) {
        pending.erase(pending.begin(), pending.begin() + 3 + pending[2]);
        const std::uint8_t answer[] = {0x02, 0x90, 0x00};
        if (::write(master_, answer, sizeof answer) != sizeof answer) return;
      }
    }
  }

  int master_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_GoodExchange(benchmark::State& state) {
  Pty pty;
  if (pty.path.empty()) {
    state.SkipWithError("no pty");
    return;
  }
  const auto pauseMs = static_cast<long>(state.range(0));
  const ReaderHandle handle = CT_open(pty.path.c_str());
  if (handle == 0) {
    state.SkipWithError("the pty does not open");
    return;
  }
  Responder responder(pty.master);
  std::uint8_t resp[64];
  std::uint8_t len = sizeof resp;
  ICC_tsi_api(handle, sizeof kReadBinary, kReadBinary, &len, resp);  // a block to follow
  double exchange = 0;
  for (auto _ : state) {
    if (pauseMs > 0) {
      const timespec pause{0, pauseMs * 1000000L};
      ::nanosleep(&pause, nullptr);
    }
    len = sizeof resp;
    const double t0 = Seconds(CLOCK_MONOTONIC);
    const std::int32_t sw = ICC_tsi_api(handle, sizeof kReadBinary, kReadBinary, &len, resp);
    exchange += Seconds(CLOCK_MONOTONIC) - t0;
    if (sw != 0x9000) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["exchange_ms"] =
      benchmark::Counter(exchange * 1000.0, benchmark::Counter::kAvgIterations);
  CT_close(handle);
}
BENCHMARK(BM_GoodExchange)->Arg(0)->Arg(3)->Arg(20)->Arg(50)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

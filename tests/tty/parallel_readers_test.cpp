// Four serial readers on real ptys (zelvar-virtual-reader, each answering
// after a fixed pause), used by four threads at once through the exports:
// every thread gets its own reader's answers, as one thread doing the same
// work reader after reader does. How much faster the threads are together is
// a figure of bench/threads_bench.cpp, not of this test; the wall times of
// both runs are recorded as properties only.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/serial_session.h"
#include "tty/virtual_reader_process.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using serial_session::Bytes;

constexpr int kReaders = 4;
constexpr int kExchangesPerReader = 4;
// Each answer comes this long after its command.
constexpr const char* kAnswerDelayMs = "100";

// The exchanges of one reader: READ BINARY and the card reset in turn, every
// answer checked. "" when all were right.
std::string Work(const std::string& port) {
  const ReaderHandle handle = CT_open(port.c_str());
  if (handle == 0) return port + ": did not open";
  std::string failure;
  for (int i = 0; i < kExchangesPerReader && failure.empty(); ++i) {
    if (i % 2 == 0) {
      std::uint8_t response[256] = {};
      std::uint8_t length = 255;
      const Bytes& command = serial_session::kReadBinary;
      const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(command.size()),
                                          command.data(), &length, response);
      if (sw != 0x9000 || Bytes(response, response + length) != serial_session::kContents) {
        failure = port + ": READ BINARY answered " + std::to_string(sw);
      }
    } else {
      std::uint8_t atr[64] = {};
      std::uint8_t length = sizeof atr;
      const std::int32_t sw = ICC_reset(handle, &length, atr);
      if (sw != 0x9000 || Bytes(atr, atr + length) != serial_session::kAtr) {
        failure = port + ": ICC_reset answered " + std::to_string(sw);
      }
    }
  }
  const std::int32_t closed = CT_close(handle);
  if (failure.empty() && closed != 0) failure = port + ": CT_close " + std::to_string(closed);
  return failure;
}

TEST(ParallelSerialReaders, FourThreadsAtOnceEachGetTheirOwnReadersAnswers) {
  std::vector<std::unique_ptr<VirtualReaderProcess>> readers;
  std::vector<std::string> ports;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<VirtualReaderProcess>(
        std::vector<std::string>{"--delay-ms", kAnswerDelayMs}));
    ports.push_back(readers.back()->FirstLine());
    ASSERT_FALSE(ports.back().empty()) << readers.back()->Errors();
  }

  // One thread, reader after reader.
  auto start = std::chrono::steady_clock::now();
  for (const std::string& port : ports) EXPECT_EQ(Work(port), "");
  const double serial = serial_session::SecondsSince(start);

  // One thread for each reader.
  std::vector<std::string> failures(kReaders);
  std::vector<std::thread> threads;
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    threads.emplace_back([&, i] { failures[i] = Work(ports[i]); });
  }
  for (std::thread& t : threads) t.join();
  const double parallel = serial_session::SecondsSince(start);
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  // 16 answers of 100 ms each: about 1.6 s for one thread, 0.4 s for four on
  // an idle machine. Recorded, not asserted: a loaded machine (valgrind, a
  // parallel CTest) stretches both.
  RecordProperty("serial_seconds", std::to_string(serial));
  RecordProperty("parallel_seconds", std::to_string(parallel));
  for (auto& reader : readers) EXPECT_EQ(reader->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zelvar::test

// The library's own PC/SC reader type (PCSC) on a real PC/SC stack: this
// process's exports, through pcsc-lite loaded at run time, to a private pcscd
// that drives the virtual reader with the project's driver. The card answers
// SELECT with 61 12; the driver's side of the library completes that with GET
// RESPONSE, so what reaches the PC/SC reader is the FCI and 90 00 (a bare
// 61 xx cannot come through this driver: the reader's own GET RESPONSE
// follow-up is tested on the simulated service and on the Windows stand-in).
// Also: `zelvar` with PCSC1 as a user runs it. Every test skips, with the
// reason, where pcscd or a mount namespace is not available.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/pcscd_harness.h"
#include "support/running_process.h"
#include "support/temp_dir.h"
#include "support/process.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kReaderName = "Zelvar Virtual 00 00";
const Bytes kAtr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41,
                    0x52, 0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x1E};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
const Bytes kFci = {0x6F, 0x10, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47,
                    0x10, 0x01, 0xA5, 0x05, 0x50, 0x03, 0x5A, 0x45, 0x4C};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x10};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::int32_t Send(ReaderHandle h, const Bytes& cmd, Bytes* data) {
  std::uint8_t resp[255] = {};
  std::uint8_t len = sizeof resp;
  const std::int32_t r =
      ICC_tsi_api(h, static_cast<std::uint32_t>(cmd.size()), cmd.data(), &len, resp);
  data->assign(resp, resp + len);
  return r;
}

std::int32_t Status(const char* typeName) {
  std::int32_t status = -7;
  EXPECT_EQ(GetReaderStatus(typeName, &status), ZR_OK) << typeName;
  return status;
}

// Polls the presence the name picks until it is `wanted`, for at most
// `seconds`.
bool WaitForStatus(const char* typeName, std::int32_t wanted, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (Seconds(start) < seconds) {
    std::int32_t status = -7;
    if (GetReaderStatus(typeName, &status) == ZR_OK && status == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One virtual reader behind the driver, the daemon started and the card seen.
class PcscReaderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader_.Log();
    ASSERT_TRUE(pcscd_.AddReader("zelvar", "Zelvar Virtual", reader_.DevicePath()));
    ZELVAR_START_PCSCD_OR_SKIP(pcscd_);
    pcscd_.ExportSocket();
    ASSERT_TRUE(WaitForStatus("PCSC1", ZR_STATUS_PRESENT, 10)) << pcscd_.Log();
  }

  VirtualReaderProcess reader_;
  PrivatePcscd pcscd_;
};

TEST_F(PcscReaderE2E, ASessionThroughTheExports) {
  std::int32_t count = -7;
  EXPECT_EQ(EnumReaders("PCSC", &count), ZR_OK);
  EXPECT_EQ(count, 1);
  char names[260 + 8];
  std::memset(names, 0x5A, sizeof names);
  std::uint32_t namesLen = sizeof names;
  EXPECT_EQ(CT_EnumDeviceByType("PCSC", names, &namesLen, &count), ZR_OK);
  EXPECT_STREQ(names, kReaderName);
  EXPECT_EQ(Status("PCSC2"), ZR_STATUS_ABSENT);  // no second reader

  const ReaderHandle h = CT_open("PCSC1");
  ASSERT_NE(h, 0) << pcscd_.Log();
  EXPECT_EQ(CT_open("PCSC1"), 0);  // held exclusively
  EXPECT_EQ(CT_OpenByPath("PCSC", kReaderName), 0);

  std::uint8_t atr[64] = {};
  std::uint8_t atrLen = sizeof atr;
  EXPECT_EQ(ICC_reset(h, &atrLen, atr), 0x9000);
  EXPECT_EQ(Bytes(atr, atr + atrLen), kAtr);
  EXPECT_EQ(CT_reset(h), 0x9000);

  Bytes data;
  EXPECT_EQ(Send(h, kSelect, &data), 0x9000);
  EXPECT_EQ(data, kFci);

  Bytes expected(16);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  const auto start = std::chrono::steady_clock::now();
  int good = 0;
  for (int round = 0; round < 1000; ++round) {
    if (Send(h, kReadBinary, &data) == 0x9000 && data == expected) ++good;
  }
  EXPECT_EQ(good, 1000);
  std::printf("1000 READ BINARY round trips through pcscd in %.2f s\n", Seconds(start));

  EXPECT_EQ(CT_close(h), ZR_OK);
  EXPECT_EQ(CT_close(h), ZR_CLOSE_FAILED);
  // Closed, the reader is free again, also for an open by its full name.
  const ReaderHandle again = CT_OpenByPath("PCSC", kReaderName);
  ASSERT_NE(again, 0);
  EXPECT_EQ(Send(again, kReadBinary, &data), 0x9000);
  EXPECT_EQ(CT_close(again), ZR_OK);
}

TEST_F(PcscReaderE2E, TheCardIsGoneWhenTheVirtualReaderIsKilled) {
  const ReaderHandle h = CT_open("PCSC1");
  ASSERT_NE(h, 0) << pcscd_.Log();
  Bytes data;
  ASSERT_EQ(Send(h, kReadBinary, &data), 0x9000);
  reader_.Stop();

  // The next command fails (the driver finds no reader on the line) ...
  EXPECT_EQ(Send(h, kReadBinary, &data), ZR_NO_ANSWER);
  EXPECT_TRUE(data.empty());
  // ... and the service then reports no card; the daemon lives on.
  EXPECT_TRUE(WaitForStatus("PCSC1", ZR_STATUS_ABSENT, 15)) << pcscd_.Log();
  std::uint8_t atr[64] = {};
  std::uint8_t atrLen = sizeof atr;
  EXPECT_EQ(ICC_reset(h, &atrLen, atr), ZR_NO_ANSWER);
  EXPECT_EQ(CT_close(h), ZR_OK);
  EXPECT_EQ(CT_open("PCSC1"), 0);
  EXPECT_TRUE(pcscd_.Running());
}

// Another application holds a transaction on the reader (pcscd makes every
// connect wait until it ends): CT_open answers 0 while it holds it, not once
// it lets go, and opens the reader once it is free.
TEST_F(PcscReaderE2E, AnOpenDoesNotWaitForAnotherApplicationsTransaction) {
  RunningProcess holder({ZELVAR_PCSC_CLIENT_PATH, "transaction", kReaderName, "5"});
  // From this line on, for its five seconds, the holder is in its transaction.
  ASSERT_EQ(holder.NextLine(10), "in transaction") << pcscd_.Log();
  const auto before = std::chrono::steady_clock::now();
  const ReaderHandle refused = CT_open("PCSC1");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(refused, 0);
  long released = 0;
  const std::string end = holder.NextLine(10);
  ASSERT_EQ(std::sscanf(end.c_str(), "released at %ld", &released), 1) << end;
  const long answeredMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(answered.time_since_epoch()).count());
  EXPECT_LT(answeredMs, released) << "CT_open waited for the other application";
  std::printf("CT_open behind another application's transaction answered in %.3f s\n",
              std::chrono::duration<double>(answered - before).count());

  const ReaderHandle h = CT_open("PCSC1");
  ASSERT_NE(h, 0) << pcscd_.Log();
  Bytes data;
  EXPECT_EQ(Send(h, kReadBinary, &data), 0x9000);
  EXPECT_EQ(CT_close(h), ZR_OK);
}

// pcscd restarted under an open reader: the old connection is gone with the
// old daemon, ICC_reset cannot bring it back, CT_close gives it up (0) and a
// new open reaches the reader through the new daemon.
TEST_F(PcscReaderE2E, AServiceRestartNeedsACloseAndANewOpen) {
  const ReaderHandle h = CT_open("PCSC1");
  ASSERT_NE(h, 0) << pcscd_.Log();
  Bytes data;
  ASSERT_EQ(Send(h, kReadBinary, &data), 0x9000);
  pcscd_.Stop();
  ZELVAR_START_PCSCD_OR_SKIP(pcscd_);
  ASSERT_TRUE(WaitForStatus("PCSC1", ZR_STATUS_PRESENT, 10)) << pcscd_.Log();

  std::uint8_t atr[64] = {};
  std::uint8_t atrLen = sizeof atr;
  EXPECT_EQ(ICC_reset(h, &atrLen, atr), ZR_NO_ANSWER);
  EXPECT_EQ(Send(h, kReadBinary, &data), ZR_NO_ANSWER);
  EXPECT_EQ(CT_close(h), ZR_OK);
  const ReaderHandle again = CT_open("PCSC1");
  ASSERT_NE(again, 0) << pcscd_.Log();
  EXPECT_EQ(Send(again, kReadBinary, &data), 0x9000);
  EXPECT_EQ(CT_close(again), ZR_OK);
}

TEST_F(PcscReaderE2E, TheCommandLineToolWithPcsc1) {
  const ProcessResult reset = RunProcess({ZELVAR_TOOL_PATH, "reset", "PCSC1"});
  EXPECT_EQ(reset.exitCode, 0) << reset.out << reset.err;
  EXPECT_NE(reset.out.find("atr    3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E"),
            std::string::npos)
      << reset.out;
  const ProcessResult send =
      RunProcess({ZELVAR_TOOL_PATH, "send", "PCSC1", "00 A4 04 00 07 A0 00 00 02 47 10 01",
                  "00B0000010"});
  EXPECT_EQ(send.exitCode, 0) << send.out << send.err;
  EXPECT_NE(send.out.find("data   6F 10 84 07 A0 00 00 02 47 10 01 A5 05 50 03 5A 45 4C"),
            std::string::npos)
      << send.out;
  EXPECT_NE(send.out.find("data   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
            std::string::npos)
      << send.out;
  const ProcessResult status = RunProcess({ZELVAR_TOOL_PATH, "status", "PCSC1"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("PCSC1: present"), std::string::npos) << status.out;
}

// Several PC/SC readers, each driven from a thread of its own in this one
// process (each its own PC/SC context): sessions, status queries and
// listings at the same time, every answer checked. In the ThreadSanitizer
// build this is the check that the calls sharing libpcsclite's process-wide
// state are kept apart.
TEST(PcscReaderThreads, SeveralReadersInThreadsOfOneProcess) {
  constexpr int kReaders = 3;
  VirtualReaderProcess readers[kReaders];
  PrivatePcscd pcscd;
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(readers[i].Start(ZELVAR_VIRTUAL_READER_PATH, {})) << readers[i].Log();
    const std::string n = std::to_string(i + 1);
    ASSERT_TRUE(pcscd.AddReader("zelvar-" + n, "Zelvar " + n, readers[i].DevicePath()));
  }
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  for (int i = 1; i <= kReaders; ++i) {
    const std::string type = "PCSC" + std::to_string(i);
    ASSERT_TRUE(WaitForStatus(type.c_str(), ZR_STATUS_PRESENT, 10)) << type << pcscd.Log();
  }

  Bytes expected(16);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  std::atomic<int> wrong{0};
  std::atomic<int> sessions{0};
  const auto drive = [&](int index) {
    const std::string type = "PCSC" + std::to_string(index);
    for (int session = 0; session < 4; ++session) {
      const ReaderHandle h = CT_open(type.c_str());
      if (h == 0) {
        ++wrong;
        continue;
      }
      Bytes data;
      for (int round = 0; round < 20; ++round) {
        if (Send(h, kReadBinary, &data) != 0x9000 || data != expected) ++wrong;
        std::int32_t status = -7;
        if (GetReaderStatus(type.c_str(), &status) != ZR_OK || status != ZR_STATUS_PRESENT) ++wrong;
        std::int32_t count = -7;
        if (EnumReaders("PCSC", &count) != ZR_OK || count != kReaders) ++wrong;
      }
      std::uint8_t atr[64];
      std::uint8_t atrLength = sizeof atr;
      if (ICC_reset(h, &atrLength, atr) != 0x9000 || Bytes(atr, atr + atrLength) != kAtr) ++wrong;
      if (CT_close(h) != ZR_OK) ++wrong;
      ++sessions;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i <= kReaders; ++i) threads.emplace_back(drive, i);
  // A thread that only lists and asks, beside the sessions.
  threads.emplace_back([&] {
    for (int round = 0; round < 40; ++round) {
      char names[3 * 260];
      std::uint32_t length = sizeof names;
      std::int32_t count = -7;
      if (CT_EnumDeviceByType("PCSC", names, &length, &count) != ZR_OK || count != kReaders) ++wrong;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(sessions, 4 * kReaders);
}

// With no service behind the socket, every export says so at once.
TEST(PcscReaderNoService, NothingOpensAndPresenceCannotBeTold) {
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Virtual", reader.DevicePath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  ASSERT_TRUE(WaitForStatus("PCSC1", ZR_STATUS_PRESENT, 10)) << pcscd.Log();
  pcscd.Stop();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CT_open("PCSC1"), 0);
  EXPECT_EQ(Status("PCSC1"), ZR_STATUS_UNKNOWN);
  std::int32_t count = -7;
  EXPECT_EQ(EnumReaders("PCSC", &count), ZR_E_DISCOVERY);
  EXPECT_EQ(count, -7);
  // A generous bound: "no service" comes at once, not after a time-out.
  EXPECT_LT(Seconds(start), 3.0);
  const ProcessResult tool = RunProcess({ZELVAR_TOOL_PATH, "reset", "PCSC1"});
  EXPECT_EQ(tool.exitCode, 3) << tool.out << tool.err;
}

bool Holds(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// monitor follows the card of a PC/SC reader: the reader's device comes
// after the daemon (the driver's "zelvar:" form), so its card is inserted
// while the tool watches, and removed when the virtual reader goes.
TEST(PcscToolWatch, MonitorAndWaitFollowTheCardOfAPcscReader) {
  TempDirectory dir;
  const std::string later = (dir.Path() / "ttyLATER").string();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Late", "zelvar:" + later));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  const auto start = std::chrono::steady_clock::now();
  std::int32_t count = 0;
  while ((EnumReaders("PCSC", &count) != ZR_OK || count != 1) && Seconds(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(count, 1) << pcscd.Log();

  // No card yet: wait gives up at its limit, and says it is a card it waits for.
  const ProcessResult none = RunProcess({ZELVAR_TOOL_PATH, "wait", "PCSC1", "-t", "0.2"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_NE(none.err.find("PCSC1: no card came within 0.2 s"), std::string::npos) << none.err;
  // A second reader is not there at all.
  const ProcessResult second = RunProcess({ZELVAR_TOOL_PATH, "monitor", "PCSC2", "-t", "0.1"});
  EXPECT_NE(second.out.find("PCSC2: no reader (PC/SC tells the card's insertion and removal)"),
            std::string::npos)
      << second.out;

  RunningProcess monitor({ZELVAR_TOOL_PATH, "--json", "monitor", "PCSC1", "--timeout", "120"});
  const std::string first = monitor.NextLine(10);
  EXPECT_TRUE(Holds(first, "\"watching\":\"card\"")) << first;
  EXPECT_TRUE(Holds(first, "\"status\":\"absent\"")) << first;
  EXPECT_TRUE(Holds(first, "\"event\":null")) << first;
  EXPECT_TRUE(Holds(first, "\"reader\":true")) << first;

  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader.Log();
  std::filesystem::create_symlink(reader.DevicePath(), later);
  const std::string inserted = monitor.NextLine(30);
  EXPECT_TRUE(Holds(inserted, "\"event\":\"inserted\"")) << inserted << pcscd.Log();
  EXPECT_TRUE(Holds(inserted, "\"status\":\"present\"")) << inserted;

  const ProcessResult text = RunProcess({ZELVAR_TOOL_PATH, "wait", "PCSC1", "-t", "5"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "PCSC1: card present\n");

  reader.Stop();
  const std::string removed = monitor.NextLine(30);
  EXPECT_TRUE(Holds(removed, "\"event\":\"removed\"")) << removed << pcscd.Log();
  EXPECT_TRUE(Holds(removed, "\"status\":\"absent\"")) << removed;
  EXPECT_TRUE(Holds(removed, "\"reader\":true")) << removed;
}

}  // namespace
}  // namespace zelvar::test

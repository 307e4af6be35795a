// The exports called from many threads at once: readers of every transport on
// the simulated platform and software cards in files, each driven by its own
// thread with every answer checked; discovery, opens and closes beside the
// exchanges; CT_close racing calls on the same handle; two threads sharing a
// handle. The registry's ordering rules are checked on gated readers whose
// calls the test holds open, and each backend's last error on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/reader_registry.h"
#include "platform/platform.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_pcsc.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "platform/sim/sim_token.h"
#include "support/blocks.h"
#include "support/temp_dir.h"
#include "transports/hid/hid_reader.h"
#include "transports/pcsc/pcsc_reader.h"
#include "transports/soft_card/soft_card_reader.h"
#include "zelvar_reader.h"

namespace zelvar {
namespace {

using test::Bytes;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
// Readers of each transport that the exchange threads drive.
constexpr int kPerTransport = 4;
// Distinct commands each card answers (80 CA 00 k 00).
constexpr std::uint8_t kCommands = 12;

// ---- The cards: every answer names its device and its command -----------------

Bytes DataCommand(std::uint8_t k) { return {0x80, 0xCA, 0x00, k, 0x00}; }
Bytes DataOf(std::uint8_t device, std::uint8_t k) {
  Bytes data;
  for (std::uint8_t i = 0; i < 3u + k; ++i) {
    data.push_back(static_cast<std::uint8_t>(device * 16 + k + i * 37));
  }
  return data;
}
// A SELECT the card answers with a bare 61 xx, so that the library follows it
// with GET RESPONSE: two exchanges in one call.
Bytes SelectCommand(std::uint8_t device) { return {0x00, 0xA4, 0x04, 0x00, 0x01, device}; }
Bytes FciOf(std::uint8_t device) {
  Bytes fci{0x6F, 0x0E};
  for (std::uint8_t i = 0; i < 14; ++i) fci.push_back(static_cast<std::uint8_t>(device ^ (i * 11)));
  return fci;
}
Bytes AtrOf(std::uint8_t device) { return {0x3B, 0x02, 0x14, device}; }

void InsertCard(sim::DeviceModel& model, std::uint8_t device) {
  for (std::uint8_t k = 0; k < kCommands; ++k) {
    Bytes answer = DataOf(device, k);
    answer.push_back(0x90);
    answer.push_back(0x00);
    model.AddCardCommand(DataCommand(k), answer);
  }
  model.AddCardCommandWithGetResponse(SelectCommand(device), FciOf(device), 0x9000);
  model.SetAnswerToReset(AtrOf(device));
}

struct Answer {
  std::int32_t sw;
  Bytes data;
};

Answer Send(ReaderHandle handle, const Bytes& command) {
  std::uint8_t resp[255] = {};
  std::uint8_t len = sizeof resp;
  const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(command.size()),
                                      command.data(), &len, resp);
  return Answer{sw, Bytes(resp, resp + len)};
}

Answer ResetCard(ReaderHandle handle) {
  std::uint8_t resp[64] = {};
  std::uint8_t len = sizeof resp;
  const std::int32_t sw = ICC_reset(handle, &len, resp);
  return Answer{sw, Bytes(resp, resp + len)};
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

// "" when the answer is as expected, else what went wrong.
std::string Check(const std::string& what, const Answer& got, std::int32_t sw, const Bytes& data) {
  if (got.sw == sw && got.data == data) return {};
  return what + ": got " + std::to_string(got.sw) + " " + Hex(got.data) + ", expected " +
         std::to_string(sw) + " " + Hex(data);
}

// One reader of the world: its type name and the device number its card
// carries (the software cards answer only their reset).
struct Target {
  std::string name;
  std::uint8_t device;
  bool softCard;
};

// Round r of a session on an open reader: a command chosen by r (with
// every few rounds a SELECT through GET RESPONSE and a card reset). The
// software card answers its reset alone. "" when every answer was right.
std::string Round(const Target& target, ReaderHandle handle, int r, std::uint8_t k) {
  const std::string where = target.name + " round " + std::to_string(r);
  if (target.softCard) {
    if (CT_reset(handle) != 0x9000) return where + ": CT_reset";
    return Check(where + " ICC_reset", ResetCard(handle), 0x9000, AtrOf(target.device));
  }
  std::string failure = Check(where + " data " + std::to_string(k),
                              Send(handle, DataCommand(k)), 0x9000, DataOf(target.device, k));
  if (failure.empty() && r % 7 == 3) {
    failure = Check(where + " select", Send(handle, SelectCommand(target.device)), 0x9000,
                    FciOf(target.device));
  }
  if (failure.empty() && r % 23 == 5) {
    failure = Check(where + " ICC_reset", ResetCard(handle), 0x9000, AtrOf(target.device));
  }
  return failure;
}

// Opens the reader, runs `rounds` rounds and closes it.
std::string Session(const Target& target, int rounds) {
  const ReaderHandle handle = CT_open(target.name.c_str());
  if (handle == 0) return target.name + ": did not open";
  std::string failure;
  for (int r = 0; r < rounds && failure.empty(); ++r) {
    failure = Round(target, handle, r, static_cast<std::uint8_t>(r % kCommands));
  }
  const std::int32_t closed = CT_close(handle);
  if (failure.empty() && closed != 0) failure = target.name + ": CT_close " + std::to_string(closed);
  return failure;
}

// Runs fn(i) on `count` threads at once and gathers what each reports.
template <typename Fn>
std::vector<std::string> OnThreads(int count, Fn fn) {
  std::vector<std::string> failures(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&failures, &fn, i] { failures[static_cast<std::size_t>(i)] = fn(i); });
  }
  for (std::thread& t : threads) t.join();
  return failures;
}

void ExpectNoFailures(const std::vector<std::string>& failures) {
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// ---- The world: four readers of each transport, and a fifth of each for the
// threads that open and close beside the others ---------------------------------

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() : serial_(platform_) {
    platform_.AttachHid(&hid_);
    platform_.Attach(&serial_);
    platform_.Attach(&token_);
    platform_.AttachPcsc(&pcsc_);
    for (std::uint32_t i = 0; i <= kPerTransport; ++i) {
      const auto n = std::to_string(i + 1);
      const auto device = [&](std::uint8_t base) { return static_cast<std::uint8_t>(base + i); };
      // 8-byte reports: every block travels in several, so reports of two
      // exchanges mixed up would show.
      InsertCard(hid_.AddDevice(kVendor, kPidKr450, i).SetReportLengths(8, 8).Model(),
                 device(0x10));
      InsertCard(serial_.AddPort("COM" + n).SetPollLimit(SIZE_MAX).Model(), device(0x20));
      InsertCard(token_.AddDevice(i).Model(), device(0x30));
      test::WriteCardFile("Quendaris" + n, AtrOf(device(0x40)));
      std::vector<Target>& into = i < kPerTransport ? targets_ : spares_;
      into.push_back({"KR450" + n, device(0x10), false});
      into.push_back({"COM" + n, device(0x20), false});
      into.push_back({"QHV" + n, device(0x30), false});
      into.push_back({"PALIMOR" + n, device(0x40), true});
    }
  }

  void TearDown() override { EXPECT_EQ(platform_.OpenHandleCount(), 0u); }

  test::TempDirectory directory_;
  sim::SimPlatform platform_;
  sim::SimHidWorld hid_;
  sim::SimSerialWorld serial_;
  sim::SimTokenDriver token_;
  sim::SimPcscService pcsc_;
  sim::ScopedPlatform scoped_{platform_};
  std::vector<Target> targets_;  // one thread each
  std::vector<Target> spares_;   // opened and closed beside them
};

TEST_F(ThreadsTest, EachThreadDrivesItsOwnReaderAndGetsItsOwnAnswers) {
  ExpectNoFailures(OnThreads(static_cast<int>(targets_.size()), [&](int i) {
    return Session(targets_[static_cast<std::size_t>(i)], 150);
  }));
}

// While every reader exchanges, other threads count, list and ask for the
// devices, and open, use and close the spare readers over and over.
TEST_F(ThreadsTest, DiscoveryOpensAndClosesRunBesideTheExchanges) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i <= kPerTransport; ++i) paths.push_back(hid_.Device(i).Path());
  std::string expectedList;
  for (const std::string& p : paths) expectedList += p + '\0';

  const int exchangers = static_cast<int>(targets_.size());
  const int watchers = 3;
  ExpectNoFailures(OnThreads(exchangers + watchers, [&](int i) -> std::string {
    if (i < exchangers) return Session(targets_[static_cast<std::size_t>(i)], 120);
    std::string failure;
    for (int loops = 0; loops < 40 && failure.empty(); ++loops) {
      if (i == exchangers) {
        std::int32_t count = -1;
        const std::int32_t r = EnumReaders("KR450", &count);
        if (r != 0 || count != kPerTransport + 1) {
          failure = "EnumReaders " + std::to_string(r) + " count " + std::to_string(count);
        }
        std::vector<char> buf(6 * kHidListBytesPerPath, '\x7F');
        std::uint32_t bufLen = static_cast<std::uint32_t>(buf.size());
        count = -1;
        const std::int32_t listed = CT_EnumDeviceByType("KR450", buf.data(), &bufLen, &count);
        if (failure.empty() && (listed != 0 || count != kPerTransport + 1 ||
                                std::string(buf.data(), expectedList.size()) != expectedList)) {
          failure = "CT_EnumDeviceByType " + std::to_string(listed);
        }
        const struct {
          const char* name;
          std::int32_t status;
        } presence[] = {{"KR4503", 100}, {"PALIMOR2", 100}, {"KR4507", 200}, {"PALIMOR8", 200}};
        for (const auto& p : presence) {
          std::int32_t status = 0;
          if (failure.empty() && (GetReaderStatus(p.name, &status) != 0 || status != p.status)) {
            failure = std::string("GetReaderStatus ") + p.name + " " + std::to_string(status);
          }
        }
      } else {
        // The spare readers, opened, used and closed (two of them for each of
        // these threads, so that no two threads want one device); and an open
        // that fails.
        const std::size_t j = static_cast<std::size_t>(i - exchangers - 1);
        const Target& spare = spares_[2 * static_cast<std::size_t>(loops % 2) + j];
        failure = Session(spare, 3);
        if (failure.empty() && CT_open("KR4509") != 0) failure = "KR4509 opened";
      }
    }
    return failure;
  }));
}

// CT_close on one thread while another keeps calling on the same handle:
// every call before the close gets its right answer, every call after it the
// unknown-handle answer, and the close itself succeeds once.
TEST_F(ThreadsTest, CloseRacingCallsOnTheSameHandle) {
  for (int round = 0; round < 400; ++round) {
    const Target& target = targets_[static_cast<std::size_t>(round) % targets_.size()];
    const ReaderHandle handle = CT_open(target.name.c_str());
    ASSERT_NE(handle, 0) << target.name;
    // The close comes after 0 to 3 calls went through.
    const int callsBeforeClose = round % 4;
    std::promise<void> closeNow;
    std::string failure;
    std::thread caller([&] {
      bool signalled = false;
      for (int r = 0; failure.empty(); ++r) {
        if (r == callsBeforeClose) {
          closeNow.set_value();
          signalled = true;
        }
        const std::uint8_t k = static_cast<std::uint8_t>(r % kCommands);
        const Answer got = target.softCard ? Answer{CT_reset(handle), {}}
                                           : Send(handle, DataCommand(k));
        // After the close the handle names no reader (every target's handle
        // is its own here), and the buffer and its length are not touched.
        if (got.sw == ZR_SW_MISSING_ARGUMENT) {
          if (!target.softCard && got.data != Bytes(255, 0)) failure = "buffer touched";
          break;
        }
        failure = target.softCard ? (got.sw == 0x9000 ? "" : "CT_reset " + std::to_string(got.sw))
                                  : Check("data", got, 0x9000, DataOf(target.device, k));
        // A scheduler that runs one thread at a time (valgrind's) would
        // otherwise let this loop starve the closing thread.
        std::this_thread::yield();
      }
      if (!signalled) closeNow.set_value();  // failed early: the close is still due
    });
    closeNow.get_future().wait();
    EXPECT_EQ(CT_close(handle), 0) << target.name << " round " << round;
    caller.join();
    ASSERT_EQ(failure, "") << "round " << round;
    EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED);
  }
}

// Two threads on one handle: each call's exchanges (a SELECT and its GET
// RESPONSE too) run whole before the other thread's begin, so every answer is
// the caller's own.
TEST_F(ThreadsTest, TwoThreadsOnOneHandleNeverMixTheirExchanges) {
  for (const Target& target : targets_) {
    if (target.softCard || target.name.back() != '1') continue;
    const ReaderHandle handle = CT_open(target.name.c_str());
    ASSERT_NE(handle, 0) << target.name;
    ExpectNoFailures(OnThreads(2, [&](int t) {
      std::string failure;
      for (int r = 0; r < 300 && failure.empty(); ++r) {
        // Thread 0 asks the even commands, thread 1 the odd ones.
        failure = Round(target, handle, r + t, static_cast<std::uint8_t>((2 * r + t) % kCommands));
      }
      return failure;
    }));
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// PC/SC handles while the count wraps again and again: two readers hold the
// first values for good (a PC/SC reader and a software card whose number
// gives the second), and threads open, use and close the other readers with
// the count set back before the wrap each time, so that they pick from the
// same few values at once. No two open readers may ever share a value: every
// answer must come from the caller's own card.
TEST_F(ThreadsTest, PcscHandlesPickedAtOnceAcrossTheWrapNeverShareAValue) {
  constexpr int kCycling = 4;
  std::vector<Target> cycling;
  for (std::uint8_t i = 0; i <= kCycling; ++i) {
    const auto device = static_cast<std::uint8_t>(0x50 + i);
    sim::SimPcscReader& reader = pcsc_.AddReader("Reader " + std::to_string(i));
    reader.InsertCard(AtrOf(device));
    InsertCard(reader.Card(), device);
    if (i > 0) cycling.push_back({"PCSC" + std::to_string(i + 1), device, false});
  }
  SetNextPcscHandleTurn(0);
  const ReaderHandle first = CT_open("PCSC1");
  ASSERT_EQ(first, kPcscFirstHandle);
  const std::string number = std::to_string(kPcscFirstHandle + 2 - kCardHandleBase);
  test::WriteCardFile("Quendaris" + number, AtrOf(0x4F));
  const ReaderHandle soft = CT_open(("PALIMOR" + number).c_str());
  ASSERT_EQ(soft, kPcscFirstHandle + 2);
  const Target held[] = {{"PCSC1", 0x50, false}, {"PALIMOR" + number, 0x4F, true}};

  ExpectNoFailures(OnThreads(kCycling + 2, [&](int t) -> std::string {
    std::string failure;
    for (int r = 0; r < 60 && failure.empty(); ++r) {
      if (t < 2) {
        const Target& target = held[t];
        failure = Round(target, target.softCard ? soft : first, r,
                        static_cast<std::uint8_t>(r % kCommands));
      } else {
        SetNextPcscHandleTurn(kPcscHandleCount - 1);
        failure = Session(cycling[static_cast<std::size_t>(t - 2)], 3);
      }
    }
    return failure;
  }));
  EXPECT_EQ(CT_close(soft), 0);
  EXPECT_EQ(CT_close(first), 0);
  EXPECT_EQ(pcsc_.OpenConnections(), 0u);
}

// ---- The registry's ordering, on readers whose calls the test holds open -------

// Events of all gated readers, in the order they happened.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A gate that a reader's ResetTerminal waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits until a caller has reached the gate.
  void AwaitCaller() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Who is calling, as the gated readers log it.
thread_local std::string t_caller;

// What a gated reader's Close runs once its device is closed, when set: the
// moment at which the system may give the device's number to the next open.
std::function<void()> g_afterClose;

class GatedReader : public Reader {
 public:
  GatedReader(std::string name, ReaderHandle handle, EventLog& log, Gate* gate)
      : name_(std::move(name)), handle_(handle), log_(log), gate_(gate) {}
  ~GatedReader() override { log_.Add(name_ + " deleted"); }

  std::int32_t ResetTerminal() override {
    log_.Add(name_ + (closed_ ? " reset AFTER CLOSE by " : " reset by ") + t_caller);
    if (gate_ != nullptr) gate_->Enter();
    return 0x9000;
  }
  // Answers one data byte, 0x11.
  std::int32_t Transmit(std::uint8_t, const std::uint8_t*, std::uint8_t* respLen,
                        std::uint8_t* resp, std::uint8_t) override {
    log_.Add(name_ + " command by " + t_caller);
    resp[0] = 0x11;
    *respLen = 1;
    return 0x9000;
  }
  std::int32_t Close() override {
    log_.Add(name_ + " close by " + t_caller);
    closed_ = true;
    if (g_afterClose) g_afterClose();
    return 0;
  }
  ReaderHandle Open(const char*) override {
    SetHandle(handle_);
    return handle_;
  }
  ReaderHandle OpenPath(const char* path) override { return Open(path); }

 private:
  std::string name_;
  ReaderHandle handle_;
  EventLog& log_;
  Gate* gate_;
  bool closed_ = false;
};

EventLog* g_log = nullptr;
Gate* g_gate = nullptr;

// "held" readers wait at the gate in ResetTerminal; all of them get handle 5.
Reader* MakeGated(const char* typeName) {
  const std::string name = typeName;
  return new GatedReader(name, 5, *g_log, name == "held" ? g_gate : nullptr);
}

class GatedRegistryTest : public ::testing::Test {
 protected:
  GatedRegistryTest() {
    g_log = &log_;
    g_gate = &gate_;
  }
  ~GatedRegistryTest() override {
    for (std::thread& t : threads_) t.join();
    g_log = nullptr;
    g_gate = nullptr;
    g_afterClose = nullptr;
  }

  // Starts `call` on a thread of its own, as caller `name`, and returns once
  // it holds or awaits its turn at handle 5: `calls` of them do then.
  void Start(const std::string& name, std::uint32_t calls, std::function<void()> call) {
    threads_.emplace_back([name, call] {
      t_caller = name;
      call();
    });
    while (registry_.Readers().Calls(5) < calls) std::this_thread::yield();
  }
  void JoinAll() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  EventLog log_;
  Gate gate_;
  ReaderRegistry registry_{MakeGated};
  std::vector<std::thread> threads_;
};

// Calls on one handle reach the reader one at a time, in the order in which
// they came; a close that comes while a call is in flight waits for it, and
// the reader is closed and deleted only after the calls ahead have left it.
TEST_F(GatedRegistryTest, CallsTakeTurnsInTheOrderTheyCameAndCloseWaitsForThem) {
  ASSERT_EQ(registry_.OpenReader("held"), 5);
  std::atomic<bool> closed{false};
  Start("A", 1, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  gate_.AwaitCaller();
  Start("B", 2, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  Start("C", 3, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  Start("close", 4, [&] {
    EXPECT_EQ(registry_.CloseReader(5), 0);
    closed = true;
  });
  Start("D", 5, [&] { EXPECT_EQ(registry_.ResetReader(5), ZR_SW_MISSING_ARGUMENT); });
  EXPECT_FALSE(closed);
  gate_.Open();
  JoinAll();
  EXPECT_EQ(log_.Events(),
            (std::vector<std::string>{"held reset by A", "held reset by B", "held reset by C",
                                      "held close by close", "held deleted"}));
  EXPECT_EQ(registry_.Readers().Count(), 0u);
}

// The same handle twice (as two opens of one software card give): calls reach
// the older reader; a call that was waiting for it while it was closed goes
// on to the younger one, which held the handle when the call came, and never
// touches the closed reader.
TEST_F(GatedRegistryTest, ACallWaitingBehindACloseReachesTheNextReaderWithTheHandle) {
  ASSERT_EQ(registry_.OpenReader("held"), 5);
  ASSERT_EQ(registry_.OpenReader("younger"), 5);
  Start("A", 1, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  gate_.AwaitCaller();
  Start("close", 2, [&] { EXPECT_EQ(registry_.CloseReader(5), 0); });
  Start("B", 3, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  gate_.Open();
  JoinAll();
  EXPECT_EQ(log_.Events(),
            (std::vector<std::string>{"held reset by A", "held close by close", "held deleted",
                                      "younger reset by B"}));
  EXPECT_EQ(registry_.Readers().Count(), 1u);
  EXPECT_EQ(registry_.CloseReader(5), 0);
  EXPECT_EQ(registry_.CloseReader(5), ZR_CLOSE_FAILED);
}

// A device's number given to the next open names another device. Calls that
// were waiting for the closed reader answer as for an unknown handle, with
// the buffer and its length untouched, and the reader opened under the number
// sees none of them; whether it was opened before the close ended or just as
// the closed device's number came free. A call made once it was open is
// another matter: that reader holds the handle by then and takes it.
class ReusedNumberTest : public GatedRegistryTest,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(ReusedNumberTest, NoCallWaitingBehindACloseReachesAReaderOpenedAfterIt) {
  const bool openedAsTheNumberFrees = GetParam();
  const auto openYounger = [&] { EXPECT_EQ(registry_.OpenReader("younger"), 5); };
  if (openedAsTheNumberFrees) g_afterClose = openYounger;
  ASSERT_EQ(registry_.OpenReader("held"), 5);

  std::uint8_t resp[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  std::uint8_t respLen = sizeof resp;
  const std::uint8_t command[5] = {0x00, 0x20, 0x00, 0x81, 0x00};
  Start("A", 1, [&] { EXPECT_EQ(registry_.ResetReader(5), 0x9000); });
  gate_.AwaitCaller();
  Start("close", 2, [&] { EXPECT_EQ(registry_.CloseReader(5), 0); });
  Start("B", 3, [&] {
    EXPECT_EQ(registry_.TransmitToCard(5, sizeof command, command, &respLen, resp),
              ZR_SW_MISSING_ARGUMENT);
  });
  Start("second close", 4, [&] { EXPECT_EQ(registry_.CloseReader(5), ZR_CLOSE_FAILED); });
  if (!openedAsTheNumberFrees) openYounger();
  // Made after the younger reader opened (in the first case) or before it.
  Start("C", 5, [&] {
    EXPECT_EQ(registry_.ResetReader(5), openedAsTheNumberFrees ? ZR_SW_MISSING_ARGUMENT : 0x9000);
  });
  gate_.Open();
  JoinAll();

  EXPECT_EQ(respLen, sizeof resp);
  EXPECT_EQ(Bytes(resp, resp + sizeof resp), Bytes(sizeof resp, 0xA5));
  // The younger reader answers the calls made now.
  g_afterClose = nullptr;
  EXPECT_EQ(registry_.Readers().Count(), 1u);
  t_caller = "D";
  EXPECT_EQ(registry_.TransmitToCard(5, sizeof command, command, &respLen, resp), 0x9000);
  EXPECT_EQ(registry_.CloseReader(5), 0);
  t_caller.clear();

  std::vector<std::string> expected{"held reset by A", "held close by close", "held deleted"};
  if (!openedAsTheNumberFrees) expected.push_back("younger reset by C");
  for (const char* e : {"younger command by D", "younger close by D", "younger deleted"}) {
    expected.push_back(e);
  }
  EXPECT_EQ(log_.Events(), expected);
}

INSTANTIATE_TEST_SUITE_P(WhenTheNewReaderOpens, ReusedNumberTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "AsTheNumberFrees" : "BeforeTheCloseEnds";
                         });

// ---- The last error belongs to the thread -------------------------------------

// Thread 1 fails one way, then thread 2 another way; each then reads its own
// failure's error, as the system's per-thread last error has it.
void ExpectLastErrorPerThread(platform::Platform& backend) {
  // No such file; a handle that names nothing open.
  const auto failOne = [&] {
    backend.CreateFileA("no-such-device-here", platform::kGenericRead, 0, platform::kOpenExisting,
                        0);
  };
  const auto failTwo = [&] {
    std::uint8_t byte = 0;
    std::uint32_t read = 0;
    backend.ReadFile(0x12345670, &byte, 1, &read);
  };
  failOne();
  const std::uint32_t one = backend.GetLastError();
  failTwo();
  const std::uint32_t two = backend.GetLastError();
  ASSERT_NE(one, two) << "the two failures must leave different errors";

  // The threads wait for each other by spinning on a flag, which makes no
  // system call that could set the last error meanwhile.
  std::atomic<int> step{0};
  std::uint32_t seenByFirst = 0, seenBySecond = 0;
  std::thread first([&] {
    failOne();
    step = 1;
    while (step != 2) {
    }
    seenByFirst = backend.GetLastError();
  });
  std::thread second([&] {
    while (step != 1) {
    }
    failTwo();
    seenBySecond = backend.GetLastError();
    step = 2;
  });
  first.join();
  second.join();
  EXPECT_EQ(seenByFirst, one);
  EXPECT_EQ(seenBySecond, two);
}

TEST(LastErrorTest, TheNativeBackendKeepsOneForEachThread) {
  ExpectLastErrorPerThread(platform::Native());
}

TEST(LastErrorTest, TheSimulatedBackendKeepsOneForEachThread) {
  sim::SimPlatform sim;
  ExpectLastErrorPerThread(sim);
}

}  // namespace
}  // namespace zelvar

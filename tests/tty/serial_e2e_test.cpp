// The library on its POSIX backend against zelvar-virtual-reader over a real
// pty: the serial reader opens the pty by its path (a type name that matches
// no key) and runs whole sessions through the exports.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/serial_session.h"
#include "tty/virtual_reader_process.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using serial_session::Bytes;

const serial_session::Exports kExports{CT_open, CT_close, CT_reset, ICC_reset, ICC_tsi_api};

std::string ControlBytesTable() {
  return std::string(ZELVAR_TEST_SOURCE_DIR) + "/data/control_bytes.table";
}

struct Pacing {
  const char* name;
  std::vector<std::string> options;
};

class PacedCardSession : public ::testing::TestWithParam<Pacing> {};

// The answers come whole, in pieces of a few bytes, and one byte at a time;
// each piece is a poll of its own, and the session is the same.
TEST_P(PacedCardSession, RunsResetsSelectWithGetResponseAndReads) {
  VirtualReaderProcess reader(GetParam().options);
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunCardSession(kExports, port.c_str());
  EXPECT_EQ(reader.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, PacedCardSession,
    ::testing::Values(Pacing{"Whole", {}},
                      Pacing{"ChunksOfThree", {"--chunk", "3", "--delay-ms", "30"}},
                      Pacing{"ByteByByte", {"--chunk", "1", "--delay-ms", "2"}}),
    [](const ::testing::TestParamInfo<Pacing>& param) { return std::string(param.param.name); });

// The library puts the port in raw mode without XON/XOFF: control bytes pass
// both ways unchanged.
TEST(SerialEndToEnd, ControlBytesPassUnchanged) {
  VirtualReaderProcess reader({"--table", ControlBytesTable()});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunControlBytes(kExports, port.c_str());
}

TEST(SerialEndToEnd, SilentReaderEndsInNoAnswerAfterTheDeadline) {
  VirtualReaderProcess reader({"--silent"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunSilentSession(kExports, port.c_str());
}

// Bytes keep arriving, one every 120 ms, but the deadline counts from the
// write: the 19-byte answer cannot be complete within it.
TEST(SerialEndToEnd, TrickleOutlastingTheDeadlineFails) {
  VirtualReaderProcess reader({"--chunk", "1", "--delay-ms", "120"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  const auto start = std::chrono::steady_clock::now();
  const serial_session::Answer answer =
      serial_session::Send(kExports, handle, serial_session::kReadBinary);
  EXPECT_EQ(answer.sw, 0xFFFF);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_GE(serial_session::SecondsSince(start), 1.0);
  EXPECT_EQ(CT_close(handle), 0);
}

// A port is held exclusively while open (also for a process running as
// root), through either open export, and free again once closed.
TEST(SerialEndToEnd, SecondOpenIsRefusedUntilClosed) {
  VirtualReaderProcess reader({});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle first = CT_open(port.c_str());
  ASSERT_NE(first, 0);
  EXPECT_EQ(CT_open(port.c_str()), 0);
  EXPECT_EQ(CT_OpenByPath("COM1", port.c_str()), 0);
  EXPECT_EQ(CT_reset(first), 0x9000) << "the refused opens left the first one working";
  EXPECT_EQ(CT_close(first), 0);

  const ReaderHandle again = CT_OpenByPath("COM1", port.c_str());
  ASSERT_NE(again, 0);
  EXPECT_EQ(CT_reset(again), 0x9000);
  EXPECT_EQ(CT_close(again), 0);
}

// The reader answers one command late: no later command gets an answer that
// is not its own, and the reader works again from the next command on.
TEST(SerialEndToEnd, OneLateAnswerShiftsNoOtherAnswer) {
  VirtualReaderProcess reader({"--late", "2:1500"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunLateAnswerSession(kExports, port.c_str());
}

// Hostile lines, as the virtual reader makes them: every command gets its
// own answer or none, never another's, and where the line allows it all get
// their own.
struct HostileLine {
  const char* name;
  std::vector<std::string> options;
  int leastOwn;  // of the session's commands, at the least
};

// Named by its name alone (the test's own printer would read the padding).
void PrintTo(const HostileLine& line, std::ostream* os) { *os << line.name; }

class HostileLineSession : public ::testing::TestWithParam<HostileLine> {};

TEST_P(HostileLineSession, NoCommandGetsAnotherCommandsAnswer) {
  VirtualReaderProcess reader(GetParam().options);
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  constexpr int kRounds = 2;
  const int own = serial_session::RunHostileLineSession(kExports, port.c_str(), kRounds);
  EXPECT_GE(own, GetParam().leastOwn) << reader.Errors();
  EXPECT_EQ(reader.Stop(SIGTERM), 0);
}

constexpr int kAllCommands = 2 * serial_session::kCommandsPerRound;

INSTANTIATE_TEST_SUITE_P(
    Lines, HostileLineSession,
    ::testing::Values(
        // A byte 1 ms after each block: read away before the next write.
        HostileLine{"StrayByte07", {"--stray", "07:1"}, kAllCommands},
        HostileLine{"StrayByte03", {"--stray", "03:1"}, kAllCommands},
        // Every answer past the deadline: all fail, none is misplaced.
        HostileLine{"AlwaysLate1200", {"--always-late", "1200"}, 0},
        HostileLine{"AlwaysLate2000", {"--always-late", "2000"}, 0},
        // A LEN 0 or LEN 1 block ahead of every third answer: that command
        // fails, the answer behind the block is read away.
        HostileLine{"ShortBlockLen0", {"--short-block", "0:3"}, kAllCommands - 3},
        HostileLine{"ShortBlockLen1", {"--short-block", "1:3"}, kAllCommands - 3},
        // One late answer, then every answer in pieces 60 ms apart.
        HostileLine{"LateThenGaps60",
                    {"--late", "2:1500", "--chunk", "4", "--gap-ms", "60"},
                    kAllCommands - 1}),
    [](const ::testing::TestParamInfo<HostileLine>& param) { return std::string(param.param.name); });

// Another process that has the tty open takes the bytes the queue count
// reported: the exchange's reads come back empty instead of waiting for data
// that never comes, and every command ends within the exchange's bound (with
// a margin for a loaded machine), whatever it answers.
TEST(SerialEndToEnd, AProcessTakingTheBytesHoldsNoExchangePastItsBound) {
  // One byte at a time, so that the two often race for a byte the queue
  // count has just reported.
  VirtualReaderProcess reader({"--chunk", "1", "--delay-ms", "3"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t thief = ::fork();
  ASSERT_GE(thief, 0);
  if (thief == 0) {
    // Reads the tty until the test closes its end of the pipe. Its reads do
    // not block either: the library often takes the bytes poll reported
    // first, and a blocking read would then wait for good.
    ::close(stop[1]);
    const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) ::_exit(1);
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(entries, 2, 1000) < 0) ::_exit(1);
      if (entries[1].revents != 0) ::_exit(0);
      if (entries[0].revents != 0) {
        std::uint8_t buffer[512];
        if (::read(fd, buffer, sizeof buffer) < 0 && errno != EAGAIN) ::_exit(1);
      }
    }
  }
  ::close(stop[0]);
  for (int round = 0; round < 6; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const serial_session::Answer answer =
        serial_session::Send(kExports, handle, serial_session::kReadBinary);
    EXPECT_LT(serial_session::SecondsSince(start), serial_session::kLongestCall)
        << "round " << round;
    EXPECT_TRUE(answer.sw >= 0 && answer.sw <= 0xFFFF);
  }
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(thief, &status, 0), thief);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the thief could not read";
  EXPECT_EQ(CT_close(handle), 0);
}

// In a child process that runs as nobody (when the test runs as root): opens
// the port, resets the reader and closes; the exit status says how far it got.
int OpenAsNobody(const std::string& port) {
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const ReaderHandle handle = CT_open(port.c_str());
    if (handle == 0) ::_exit(1);
    if (CT_reset(handle) != 0x9000) ::_exit(2);
    ::_exit(CT_close(handle) == 0 ? 0 : 2);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A program killed while it holds the port, without CT_close, while the
// virtual reader keeps its own end of the tty open: the port is refused to
// others while the program lives and opens again for anyone, root or not,
// once it is gone.
TEST(SerialEndToEnd, AKilledHolderLeavesThePortOpenableByAnyone) {
  VirtualReaderProcess reader({});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const bool root = ::geteuid() == 0;
  if (root) {
    // A pty belongs to its maker; let the user nobody at it.
    ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
  } else {
    std::printf("not root: the open after the kill is this test's own, as its user\n");
  }
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    const char opened = CT_open(port.c_str()) != 0 ? 'y' : 'n';
    if (::write(ready[1], &opened, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char opened = 0;
  pollfd entry{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(opened, 'y');

  EXPECT_EQ(CT_open(port.c_str()), 0) << "a live holder keeps the port";
  if (root) {
    EXPECT_EQ(OpenAsNobody(port), 1) << "also from another user";
  }

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  if (root) {
    EXPECT_EQ(OpenAsNobody(port), 0) << "1: refused, 2: no answer, 3: no user nobody";
  }
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  EXPECT_EQ(CT_reset(handle), 0x9000);
  EXPECT_EQ(CT_close(handle), 0);
}

// The reader goes away while the port is open: commands fail with no answer,
// and the port still closes.
TEST(SerialEndToEnd, ReaderGoneFailsCommandsAndStillCloses) {
  VirtualReaderProcess reader({});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  ASSERT_EQ(reader.Stop(SIGTERM), 0);
  const serial_session::Answer answer =
      serial_session::Send(kExports, handle, serial_session::kReadBinary);
  EXPECT_EQ(answer.sw, 0xFFFF);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(CT_close(handle), 0);
}

}  // namespace
}  // namespace zelvar::test

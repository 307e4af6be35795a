// zelvar-virtual-reader as a program: its pty, its answers, its options and
// how it ends. The test is the host on the pty's slave side, with plain
// reads and writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tty/virtual_reader_process.h"

namespace zelvar::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kResetReader = {0x01, 0x00, 0x02, 0x10, 0x00};
const Bytes kResetCard = {0x01, 0x00, 0x02, 0x20, 0x00};
const Bytes kBuiltInResetAnswer = {0x13, 0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C,
                                   0x56, 0x41, 0x52, 0x52, 0x45, 0x41, 0x44, 0x45,
                                   0x52, 0x1E, 0x90, 0x00};

// The host end of a running reader's pty.
class Host {
 public:
  explicit Host(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~Host() {
    if (fd_ >= 0) ::close(fd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int Fd() const { return fd_; }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes are in or `ms` milliseconds pass.
  Bytes Read(std::size_t count, int ms = 10000) {
    Bytes got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd entry{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd_;
};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string WriteTable(const std::string& name, const std::string& text) {
  const Bytes bytes(text.begin(), text.end());
  WriteBytes(name, bytes);
  return name;
}

// Waits (at most ten seconds) until the reader's standard error holds `text`.
bool ErrorsShow(const VirtualReaderProcess& reader, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reader.Errors().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(VirtualReader, PrintsARawPtyAndAnswersBlocks) {
  VirtualReaderProcess reader({"-v"});
  const std::string& path = reader.FirstLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path << reader.Errors();
  Host host(path);
  termios tio{};
  ASSERT_EQ(::tcgetattr(host.Fd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD),
            static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));

  // Two blocks written at once are two exchanges.
  Bytes both = kResetReader;
  both.insert(both.end(), kResetCard.begin(), kResetCard.end());
  host.Write(both);
  Bytes expected = {0x02, 0x90, 0x00};
  expected.insert(expected.end(), kBuiltInResetAnswer.begin(), kBuiltInResetAnswer.end());
  EXPECT_EQ(host.Read(expected.size()), expected);
  EXPECT_TRUE(ErrorsShow(reader, "> 01 00 02 10 00\n< 02 90 00\n> 01 00 02 20 00\n< 13 3B 8C"))
      << reader.Errors();
  EXPECT_EQ(reader.Stop(SIGTERM), 0);
}

TEST(VirtualReader, EndsWithStatusZeroOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    VirtualReaderProcess reader({});
    ASSERT_FALSE(reader.FirstLine().empty()) << reader.Errors();
    EXPECT_EQ(reader.Stop(signal), 0) << signal;
  }
}

// After the last of N exchanges the program ends, but only once the host has
// the answer: closing the pty earlier would throw the answer away.
TEST(VirtualReader, EndsAfterTheGivenNumberOfExchanges) {
  VirtualReaderProcess reader({"--exchanges", "2"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(3), (Bytes{0x02, 0x90, 0x00}));
  EXPECT_EQ(reader.WaitForExit(0.3), -1) << "ended after one exchange";
  host.Write(kResetCard);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.Read(kBuiltInResetAnswer.size()), kBuiltInResetAnswer);
  EXPECT_EQ(reader.WaitForExit(10), 0);
}

TEST(VirtualReader, EndsAfterTheGivenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  VirtualReaderProcess reader({"--seconds", "0.5"});
  ASSERT_FALSE(reader.FirstLine().empty()) << reader.Errors();
  EXPECT_EQ(reader.WaitForExit(10), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A host that stopped in the middle of a block: after a pause, the unfinished
// start is dropped and the next block is read from its own first byte.
TEST(VirtualReader, UnfinishedBlockIsDroppedAfterAPause) {
  VirtualReaderProcess reader({"-v"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  host.Write(Bytes{0x02, 0x00, 0x05, 0x00});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(3), (Bytes{0x02, 0x90, 0x00}));
  EXPECT_TRUE(ErrorsShow(reader, "! 02 00 05 00\n> 01 00 02 10 00")) << reader.Errors();
}

TEST(VirtualReader, SilentReaderReadsBlocksAndNeverAnswers) {
  VirtualReaderProcess reader({"--silent", "-v"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  host.Write(kResetReader);
  EXPECT_TRUE(ErrorsShow(reader, "> 01 00 02 10 00")) << reader.Errors();
  EXPECT_TRUE(host.Read(1, 300).empty());
}

// Five pieces of four bytes, each after a pause of 100 ms: the answer is
// whole, and takes at least the five pauses.
TEST(VirtualReader, ChunkedAnswerComesInPiecesAfterPauses) {
  VirtualReaderProcess reader({"--chunk", "4", "--delay-ms", "100"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  const auto start = std::chrono::steady_clock::now();
  host.Write(kResetCard);
  EXPECT_EQ(host.Read(kBuiltInResetAnswer.size()), kBuiltInResetAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// --late 2:1500: the second block is answered 1500 ms late, and the third,
// written meanwhile, only after it; the first and the fourth at once.
TEST(VirtualReader, LateOptionHoldsOneAnswerAndTheOnesBehindIt) {
  VirtualReaderProcess reader({"--late", "2:1500"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  const Bytes answer = {0x02, 0x90, 0x00};
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  };
  auto start = std::chrono::steady_clock::now();
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(3), answer);
  EXPECT_LT(since(start), std::chrono::milliseconds(1000));

  start = std::chrono::steady_clock::now();
  host.Write(kResetReader);
  EXPECT_TRUE(host.Read(1, 1000).empty()) << "the late answer came early";
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(6), Concat(answer, answer)) << "both answers, in order";
  EXPECT_GE(since(start), std::chrono::milliseconds(1500));

  start = std::chrono::steady_clock::now();
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(3), answer);
  EXPECT_LT(since(start), std::chrono::milliseconds(1000));
}

// --slow CMD:MS: that card command is answered MS late each time it comes;
// other commands at once.
TEST(VirtualReader, SlowOptionHoldsTheAnswersOfOneCommand) {
  VirtualReaderProcess reader({"--slow", "80 46 00 00:1200"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  const Bytes slow = {0x02, 0x00, 0x04, 0x80, 0x46, 0x00, 0x00};
  const Bytes unknown = {0x02, 0x6D, 0x00};  // the built-in card knows no such command
  for (int round = 0; round < 2; ++round) {
    host.Write(slow);
    EXPECT_TRUE(host.Read(1, 1000).empty()) << "the slow answer came early, round " << round;
    EXPECT_EQ(host.Read(3), unknown) << round;
  }
  host.Write(kResetReader);
  EXPECT_EQ(host.Read(3, 1000), (Bytes{0x02, 0x90, 0x00}));
}

// The faults of a hostile line, byte for byte as the host sees them: a stray
// byte after each answer, a short block ahead of every second answer, gaps
// between the pieces of an answer, every answer late.
TEST(VirtualReader, HostileLineOptions) {
  const Bytes answer = {0x02, 0x90, 0x00};
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  };
  {
    VirtualReaderProcess reader({"--stray", "07:1", "--short-block", "0:2"});
    const std::string& path = reader.FirstLine();
    ASSERT_FALSE(path.empty()) << reader.Errors();
    Host host(path);
    host.Write(kResetReader);
    EXPECT_EQ(host.Read(4), Concat(answer, {0x07}));
    host.Write(kResetReader);
    EXPECT_EQ(host.Read(5), Concat(Concat({0x00}, answer), {0x07})) << "a LEN 0 block first";
    EXPECT_TRUE(host.Read(1, 100).empty()) << "one stray byte an answer";
  }
  {
    VirtualReaderProcess reader({"--short-block", "1:1", "--chunk", "1", "--gap-ms", "150"});
    const std::string& path = reader.FirstLine();
    ASSERT_FALSE(path.empty()) << reader.Errors();
    Host host(path);
    const auto start = std::chrono::steady_clock::now();
    host.Write(kResetReader);
    EXPECT_EQ(host.Read(2), (Bytes{0x01, 0x6F})) << "a LEN 1 block, whole";
    EXPECT_EQ(host.Read(3), answer);
    EXPECT_GE(since(start), std::chrono::milliseconds(300)) << "two gaps inside the answer";
  }
  {
    VirtualReaderProcess reader({"--always-late", "600"});
    const std::string& path = reader.FirstLine();
    ASSERT_FALSE(path.empty()) << reader.Errors();
    Host host(path);
    for (int round = 0; round < 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      host.Write(kResetReader);
      EXPECT_EQ(host.Read(3), answer);
      EXPECT_GE(since(start), std::chrono::milliseconds(600)) << "round " << round;
    }
  }
}

TEST(VirtualReader, TableAndAtrOptionShapeTheCard) {
  TempDirectory dir;
  const std::string table = WriteTable("card.table",
                                       "atr: 3B 01 # replaced by --atr\n"
                                       "80 01 : 61 02 | CA FE 90 00\n");
  VirtualReaderProcess reader(
      {"--table", (dir.Path() / table).string(), "--atr", "3b02aa"});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  Host host(path);
  host.Write(kResetCard);
  EXPECT_EQ(host.Read(6), (Bytes{0x05, 0x3B, 0x02, 0xAA, 0x90, 0x00}));
  host.Write(Bytes{0x02, 0x00, 0x02, 0x80, 0x01});
  EXPECT_EQ(host.Read(3), (Bytes{0x02, 0x61, 0x02}));
  host.Write(Bytes{0x02, 0x00, 0x05, 0x00, 0xC0, 0x00, 0x00, 0x02});
  EXPECT_EQ(host.Read(5), (Bytes{0x04, 0xCA, 0xFE, 0x90, 0x00}));
}

TEST(VirtualReader, AnswerToResetWithAWrongCheckByteIsServedWithAWarning) {
  TempDirectory dir;
  const std::string table =
      WriteTable("card.table", "atr: 3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 14\n");
  VirtualReaderProcess reader({"--table", (dir.Path() / table).string()});
  const std::string& path = reader.FirstLine();
  ASSERT_FALSE(path.empty()) << reader.Errors();
  EXPECT_NE(reader.Errors().find("warning: " + (dir.Path() / table).string() +
                                 ": the check byte TCK of the answer to reset is 14, but the XOR "
                                 "of T0 to the last historical byte is 1E"),
            std::string::npos)
      << reader.Errors();
  Host host(path);
  host.Write(kResetCard);
  EXPECT_EQ(host.Read(20).back(), 0x00);  // served all the same, 90 00 at the end

  // The built-in answer and a good one from --atr give no warning.
  VirtualReaderProcess good({"--atr", "3B 02 14 50"});
  ASSERT_FALSE(good.FirstLine().empty()) << good.Errors();
  EXPECT_EQ(good.Errors().find("warning"), std::string::npos) << good.Errors();
}

// A start that cannot be right ends with status 2 before any pty is made.
TEST(VirtualReader, BadStartsEndWithStatusTwo) {
  TempDirectory dir;
  const std::string bad = (dir.Path() / WriteTable("bad.table",
                                                   "# fine\n"
                                                   "00 B0 : 90 00\n"
                                                   "00 B0 : 9\n"))
                              .string();
  struct Case {
    std::vector<std::string> options;
    const char* said;  // part of what it says on standard error
  };
  const Case cases[] = {
      {{"--table", bad}, "bad.table:3:"},
      {{"--table", (dir.Path() / "missing.table").string()}, "missing.table"},
      {{"--bogus"}, "--bogus"},
      {{"--exchanges"}, "--exchanges"},
      {{"--exchanges", "0"}, "--exchanges"},
      {{"--chunk", "x"}, "--chunk"},
      {{"--delay-ms", "-1"}, "--delay-ms"},
      {{"--late", "2"}, "--late"},
      {{"--late", "0:100"}, "--late"},
      {{"--late", "2:soon"}, "--late"},
      {{"--slow", "8046"}, "--slow"},
      {{"--slow", ":100"}, "--slow"},
      {{"--slow", "80zz:100"}, "--slow"},
      {{"--seconds", "soon"}, "--seconds"},
      {{"--stray", "07"}, "--stray"},
      {{"--stray", ":1"}, "--stray"},
      {{"--always-late", "-5"}, "--always-late"},
      {{"--gap-ms", "x"}, "--gap-ms"},
      {{"--short-block", "2:1"}, "--short-block"},
      {{"--short-block", "0:0"}, "--short-block"},
      {{"--atr", "3B0"}, "--atr"},
  };
  for (const Case& c : cases) {
    VirtualReaderProcess reader(c.options);
    EXPECT_TRUE(reader.FirstLine().empty()) << c.options[0];
    EXPECT_EQ(reader.WaitForExit(10), 2) << c.options[0];
    EXPECT_NE(reader.Errors().find(c.said), std::string::npos)
        << c.options[0] << ": " << reader.Errors();
  }
}

TEST(VirtualReader, HelpDescribesTheOptions) {
  VirtualReaderProcess reader({"--help"});
  EXPECT_EQ(reader.FirstLine().rfind("usage: zelvar-virtual-reader", 0), 0u);
  EXPECT_EQ(reader.WaitForExit(10), 0);
}

}  // namespace
}  // namespace zelvar::test

// The driver behind a private pcscd, with virtual readers on ptys, reached by
// PC/SC applications: pcsc_scan, opensc-tool, scriptor and a small
// libpcsclite client. Each test starts its own readers and daemon; every test
// skips, with the reason, where pcscd or a mount namespace is not available.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/pcscd_harness.h"
#include "support/process.h"
#include "support/running_process.h"
#include "support/temp_dir.h"

namespace zelvar::test {
namespace {

constexpr const char* kReaderName = "Zelvar Virtual 00 00";
constexpr const char* kAtrText = "3b:8c:80:01:5a:45:4c:56:41:52:52:45:41:44:45:52:1e";

std::string FindTool(const char* name) {
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// Runs a program with a time limit, so that a hanging client fails the test
// rather than the whole run.
ProcessResult RunTool(std::vector<std::string> argv, const std::string& input = "",
                      int seconds = 60) {
  argv.insert(argv.begin(), {"/usr/bin/timeout", std::to_string(seconds)});
  return RunProcess(argv, input);
}

ProcessResult Client(const std::vector<std::string>& args, int seconds = 60) {
  std::vector<std::string> argv{ZELVAR_PCSC_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, "", seconds);
}

// The full PC/SC name of the reader whose friendly name is `friendly`
// ("Zelvar A" -> "Zelvar A 01 00": pcscd numbers the readers in the order it
// reads the reader.conf.d folder, which is the folder's directory order), or
// empty.
std::string FullName(const std::string& friendly) {
  const ProcessResult list = Client({"list"});
  std::size_t at = 0;
  while (at < list.out.size()) {
    const std::size_t end = list.out.find('\n', at);
    const std::string line = list.out.substr(at, end - at);
    if (line.rfind(friendly + " ", 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

#define ZELVAR_NEED_TOOL(path, name, package)                                       \
  const std::string path = FindTool(name);                                          \
  if (path.empty()) GTEST_SKIP() << name << " is not installed (Debian package " package ")"

// One virtual reader behind the driver, the daemon started and the card seen.
class OneReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << reader_.Log();
    ASSERT_TRUE(pcscd_.AddReader("zelvar", "Zelvar Virtual", reader_.DevicePath()));
    ZELVAR_START_PCSCD_OR_SKIP(pcscd_);
    pcscd_.ExportSocket();
    const ProcessResult wait = Client({"wait", kReaderName, "present", "10"});
    ASSERT_EQ(wait.exitCode, 0) << wait.out << wait.err << pcscd_.Log();
  }

  VirtualReaderProcess reader_;
  PrivatePcscd pcscd_;
};

TEST_F(OneReader, PcscScanListsTheReader) {
  ZELVAR_NEED_TOOL(scan, "pcsc_scan", "pcsc-tools");
  const ProcessResult result = RunTool({scan, "-r"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find(std::string("0: ") + kReaderName), std::string::npos) << result.out;
}

TEST_F(OneReader, OpenscToolReadsTheAtr) {
  ZELVAR_NEED_TOOL(tool, "opensc-tool", "opensc");
  const ProcessResult result = RunTool({tool, "-a"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(kAtrText), std::string::npos) << result.out << result.err;
}

// The card answers the SELECT with 61 12; the library fetches the FCI with
// GET RESPONSE, so the application gets the FCI and 90 00 in one answer.
TEST_F(OneReader, OpenscToolSelectGetsTheFci) {
  ZELVAR_NEED_TOOL(tool, "opensc-tool", "opensc");
  const ProcessResult result = RunTool({tool, "-s", "00A4040007A0000002471001"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Received (SW1=0x90, SW2=0x00)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("6F 10 84 07 A0 00 00 02 47 10 01 A5 05 50 03 5A"), std::string::npos)
      << result.out;
}

// OpenSC's card drivers probe the card with their own commands; each gets an
// answer (6D 00 from this card), none recognises it, and the reader stays
// usable.
TEST_F(OneReader, OpenscToolNameProbesWithoutAFault) {
  ZELVAR_NEED_TOOL(tool, "opensc-tool", "opensc");
  const ProcessResult probe = RunTool({tool, "-n"});
  EXPECT_EQ(probe.exitCode, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.out, "Unsupported card\n") << probe.err;
  EXPECT_EQ(probe.err.find("failed"), std::string::npos) << probe.err;
  EXPECT_TRUE(pcscd_.Running());
  const ProcessResult after = RunTool({tool, "-a"});
  EXPECT_NE(after.out.find(kAtrText), std::string::npos) << after.out << after.err;
}

TEST_F(OneReader, ScriptorReadsBinary) {
  ZELVAR_NEED_TOOL(scriptor, "scriptor", "pcsc-tools");
  const ProcessResult result = RunTool({scriptor}, "00 B0 00 00 10\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("< 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n90 00 : Normal processing."),
            std::string::npos)
      << result.out;
}

// Connect, SELECT, READ BINARY, status and disconnect, many times over.
TEST_F(OneReader, ClientRoundsOfConnectTransmitStatusDisconnect) {
  const ProcessResult result = Client({"loop", kReaderName, "200"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "200 rounds\n");
}

// Two virtual readers behind one daemon, both with their card seen.
class TwoReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << first_.Log();
    ASSERT_TRUE(second_.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << second_.Log();
    ASSERT_TRUE(pcscd_.AddReader("zelvar-a", "Zelvar A", first_.DevicePath()));
    ASSERT_TRUE(pcscd_.AddReader("zelvar-b", "Zelvar B", second_.DevicePath()));
    ZELVAR_START_PCSCD_OR_SKIP(pcscd_);
    pcscd_.ExportSocket();
    nameA_ = FullName("Zelvar A");
    nameB_ = FullName("Zelvar B");
    ASSERT_NE(nameA_, "");
    ASSERT_NE(nameB_, "");
    for (const std::string& name : {nameA_, nameB_}) {
      const ProcessResult wait = Client({"wait", name, "present", "10"});
      ASSERT_EQ(wait.exitCode, 0) << name << ": " << wait.out << pcscd_.Log();
    }
  }

  VirtualReaderProcess first_, second_;
  PrivatePcscd pcscd_;
  std::string nameA_, nameB_;
};

// Each reader driven by its own client at the same time: every answer of each
// client checked, neither disturbs the other.
TEST_F(TwoReaders, TwoClientsAtOnce) {
  ProcessResult a, b;
  std::thread clientA([&] { a = Client({"loop", nameA_, "300"}); });
  std::thread clientB([&] { b = Client({"loop", nameB_, "300"}); });
  clientA.join();
  clientB.join();
  EXPECT_EQ(a.out, "300 rounds\n") << a.err;
  EXPECT_EQ(b.out, "300 rounds\n") << b.err;
  // Each reader saw its own client's commands, and only those.
  EXPECT_EQ(Count(first_.Log(), "> 02 00 05 00 B0 00 00 10\n"), 300u);
  EXPECT_EQ(Count(second_.Log(), "> 02 00 05 00 B0 00 00 10\n"), 300u);
  EXPECT_TRUE(pcscd_.Running());
}

// The virtual reader killed while a client is in a session: the client's
// next command fails, the reader then reports no card, the daemon lives on
// and serves the other reader as before.
TEST_F(TwoReaders, KilledReaderCardGoneDaemonSurvives) {
  ProcessResult hold;
  std::thread session([&] { hold = Client({"hold", nameA_, "30"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first_.Stop();
  session.join();
  EXPECT_EQ(hold.exitCode, 0) << hold.out << pcscd_.Log();
  // The failed command found the device gone: "no smart card" for it, and
  // the reader's state follows without waiting for pcscd's next poll.
  EXPECT_NE(hold.out.find("connected\ntransmit failed 0x8010000C"), std::string::npos) << hold.out;
  EXPECT_NE(hold.out.find("card gone after "), std::string::npos) << hold.out;
  std::printf("%s", hold.out.c_str());

  EXPECT_TRUE(pcscd_.Running());
  const ProcessResult list = Client({"list"});
  EXPECT_NE(list.out.find(nameA_), std::string::npos) << list.out;
  const ProcessResult connect = Client({"send", nameA_, "00B0000010"});
  EXPECT_NE(connect.out.find("SCardConnect failed 0x8010000C"), std::string::npos) << connect.out;
  const ProcessResult loop = Client({"loop", nameB_, "20"});
  EXPECT_EQ(loop.out, "20 rounds\n") << loop.err;
}

// SCardGetAttrib's common attributes come from the driver; SCardSetAttrib is
// refused as unsupported (pcsc-lite's SCARD_E_UNSUPPORTED_FEATURE).
TEST_F(OneReader, Attributes) {
  const ProcessResult result = Client({"attrib", kReaderName});
  EXPECT_EQ(result.exitCode, 0) << result.out << pcscd_.Log();
  char version[32];
  std::snprintf(version, sizeof version, "version 0x%02X%02X%04X\n", ZELVAR_VERSION_MAJOR,
                ZELVAR_VERSION_MINOR, ZELVAR_VERSION_PATCH);
  // 13 bytes: the name and its terminating NUL.
  EXPECT_EQ(result.out, std::string("vendor ZelvarReader (13 bytes)\n") + version +
                            "maxinput 255\nset 0x8010001F\n");
}

// A card operation that takes 1.5 s (the serial reader waits one second for
// an answer) fails for the application that sent it; another application's
// session on the card survives it: the card was neither removed nor reset
// (a verified PIN would still be verified), and its commands go on.
TEST(SlowCard, OtherSessionsSurviveASlowCommand) {
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v", "--slow", "80460000:1500"}))
      << reader.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Slow", reader.DevicePath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  const std::string name = "Zelvar Slow 00 00";
  ASSERT_EQ(Client({"wait", name, "present", "10"}).exitCode, 0) << pcscd.Log();

  // Another client's session, from its "connected" on for four seconds.
  RunningProcess other({ZELVAR_PCSC_CLIENT_PATH, "keep", name, "4"});
  ASSERT_EQ(other.NextLine(10), "connected") << pcscd.Log();
  const std::size_t resets = Count(reader.Log(), "> 01 00 02 20 00\n");
  const ProcessResult slow = Client({"send", name, "80460000"});
  EXPECT_NE(slow.out.find("SCardTransmit failed 0x80100016"), std::string::npos) << slow.out;
  // The next command goes out while the late answer (6D 00) is still on its
  // way: it gets its own answer or fails, never the slow command's.
  const ProcessResult next = Client({"send", name, "00B0000010"});
  EXPECT_TRUE(next.out == "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00\n" ||
              next.out.find("SCardTransmit failed 0x80100016") != std::string::npos)
      << next.out;
  EXPECT_EQ(other.NextLine(10), "session intact") << pcscd.Log();
  EXPECT_EQ(Count(reader.Log(), "> 01 00 02 20 00\n"), resets) << reader.Log();
  EXPECT_EQ(Client({"loop", name, "5"}).out, "5 rounds\n");
}

// A reader that never answers: no card for PC/SC, a PC/SC error for the
// client (never a hang, never a success), and the daemon keeps serving.
TEST(SilentReader, ClientGetsAnError) {
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {"--silent"})) << reader.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Silent", reader.DevicePath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();

  const ProcessResult wait = Client({"wait", "Zelvar Silent 00 00", "empty", "10"});
  EXPECT_EQ(wait.exitCode, 0) << wait.out << pcscd.Log();
  const ProcessResult send = Client({"send", "Zelvar Silent 00 00", "00B0000010"});
  EXPECT_EQ(send.exitCode, 1) << send.out;
  EXPECT_NE(send.out.find("SCardConnect failed 0x8010000C"), std::string::npos) << send.out;
  EXPECT_TRUE(pcscd.Running());
  const ProcessResult list = Client({"list"});
  EXPECT_EQ(list.out, "Zelvar Silent 00 00\n");
}

// A serial reader named with the "zelvar:" prefix may be missing when pcscd
// starts (pcscd itself refuses a plain path that does not exist): the reader
// is listed without a card, and the card appears with the device.
TEST(LateReader, JoinsWhenItsDeviceAppears) {
  TempDirectory dir;
  const std::string later = (dir.Path() / "ttyLATER").string();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Late", "zelvar:" + later));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  EXPECT_EQ(Client({"wait", "Zelvar Late 00 00", "empty", "10"}).exitCode, 0) << pcscd.Log();

  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader.Log();
  std::filesystem::create_symlink(reader.DevicePath(), later);
  const ProcessResult wait = Client({"wait", "Zelvar Late 00 00", "present", "20"});
  EXPECT_EQ(wait.exitCode, 0) << wait.out << pcscd.Log();
  const ProcessResult loop = Client({"loop", "Zelvar Late 00 00", "10"});
  EXPECT_EQ(loop.out, "10 rounds\n") << loop.err;
}

// An entry the driver refuses (a name that would lead pcscd back into
// itself) is left out; pcscd serves the other readers.
TEST(RefusedEntry, OtherReadersServed) {
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar-a", "Zelvar Loop", "zelvar:PCSC1"));
  ASSERT_TRUE(pcscd.AddReader("zelvar-b", "Zelvar Good", reader.DevicePath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  const ProcessResult list = Client({"list"});
  EXPECT_EQ(list.out.find("Zelvar Loop"), std::string::npos) << list.out;
  const std::string good = FullName("Zelvar Good");
  ASSERT_NE(good, "") << list.out;
  ASSERT_EQ(Client({"wait", good, "present", "10"}).exitCode, 0) << pcscd.Log();
  EXPECT_EQ(Client({"loop", good, "5"}).out, "5 rounds\n");
}

}  // namespace
}  // namespace zelvar::test

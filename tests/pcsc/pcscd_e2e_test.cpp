// The driver behind a private pcscd, with virtual readers on ptys, reached by
// PC/SC applications: pcsc_scan, opensc-tool, scriptor and a small
// libpcsclite client. Each test starts its own readers and daemon; every test
// skips, with the reason, where pcscd or a mount namespace is not available.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/pcscd_harness.h"
#include "support/process.h"

namespace zelvar::test {
namespace {

constexpr const char* kReaderName = "Zelvar Virtual 00 00";
constexpr const char* kAtrText = "3b:8c:80:01:5a:45:4c:56:41:52:52:45:41:44:45:52:14";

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
    ASSERT_TRUE(pcscd_.AddReader("zelvar", "Zelvar Virtual", reader_.PtyPath()));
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
// answer (6D 00 from this card), and the reader stays usable.
TEST_F(OneReader, OpenscToolNameProbesWithoutAFault) {
  ZELVAR_NEED_TOOL(tool, "opensc-tool", "opensc");
  const ProcessResult probe = RunTool({tool, "-n"});
  EXPECT_NE(probe.out + probe.err, "");
  EXPECT_EQ(probe.err.find("Transmit failed"), std::string::npos) << probe.err;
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

}  // namespace
}  // namespace zelvar::test

namespace zelvar::test {
namespace {

// Two virtual readers behind one daemon, each driven by its own client at the
// same time: every answer of each client checked, neither disturbs the other.
TEST(TwoReaders, TwoClientsAtOnce) {
  VirtualReaderProcess first, second;
  ASSERT_TRUE(first.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << first.Log();
  ASSERT_TRUE(second.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << second.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar-a", "Zelvar A", first.PtyPath()));
  ASSERT_TRUE(pcscd.AddReader("zelvar-b", "Zelvar B", second.PtyPath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();

  const std::string nameA = FullName("Zelvar A");
  const std::string nameB = FullName("Zelvar B");
  ASSERT_NE(nameA, "");
  ASSERT_NE(nameB, "");
  for (const std::string& name : {nameA, nameB}) {
    const ProcessResult wait = Client({"wait", name, "present", "10"});
    ASSERT_EQ(wait.exitCode, 0) << name << ": " << wait.out << pcscd.Log();
  }

  ProcessResult a, b;
  std::thread clientA([&] { a = Client({"loop", nameA, "300"}); });
  std::thread clientB([&] { b = Client({"loop", nameB, "300"}); });
  clientA.join();
  clientB.join();
  EXPECT_EQ(a.out, "300 rounds\n") << a.err;
  EXPECT_EQ(b.out, "300 rounds\n") << b.err;
  // Each reader saw its own client's commands, and only those.
  EXPECT_EQ(Count(first.Log(), "> 02 00 05 00 B0 00 00 10\n"), 300u);
  EXPECT_EQ(Count(second.Log(), "> 02 00 05 00 B0 00 00 10\n"), 300u);
  EXPECT_TRUE(pcscd.Running());
}

// A reader that never answers: no card for PC/SC, a PC/SC error for the
// client (never a hang, never a success), and the daemon keeps serving.
TEST(SilentReader, ClientGetsAnError) {
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {"--silent"})) << reader.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar", "Zelvar Silent", reader.PtyPath()));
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

// The virtual reader killed while a client is in a session: the client's
// next command fails, the reader then reports no card, the daemon lives on
// and serves the other reader as before.
TEST(KilledReader, CardGoneDaemonSurvives) {
  VirtualReaderProcess doomed, other;
  ASSERT_TRUE(doomed.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << doomed.Log();
  ASSERT_TRUE(other.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << other.Log();
  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddReader("zelvar-a", "Zelvar Doomed", doomed.PtyPath()));
  ASSERT_TRUE(pcscd.AddReader("zelvar-b", "Zelvar Other", other.PtyPath()));
  ZELVAR_START_PCSCD_OR_SKIP(pcscd);
  pcscd.ExportSocket();
  const std::string doomedName = FullName("Zelvar Doomed");
  const std::string otherName = FullName("Zelvar Other");
  ASSERT_EQ(Client({"wait", doomedName, "present", "10"}).exitCode, 0) << pcscd.Log();

  ProcessResult hold;
  std::thread session([&] { hold = Client({"hold", doomedName, "30"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  doomed.Stop();
  session.join();
  EXPECT_EQ(hold.exitCode, 0) << hold.out << pcscd.Log();
  EXPECT_NE(hold.out.find("connected\ntransmit failed"), std::string::npos) << hold.out;
  EXPECT_NE(hold.out.find("card gone\n"), std::string::npos) << hold.out;

  EXPECT_TRUE(pcscd.Running());
  const ProcessResult list = Client({"list"});
  EXPECT_NE(list.out.find(doomedName), std::string::npos) << list.out;
  const ProcessResult connect = Client({"send", doomedName, "00B0000010"});
  EXPECT_NE(connect.out.find("SCardConnect failed 0x8010000C"), std::string::npos) << connect.out;
  const ProcessResult loop = Client({"loop", otherName, "20"});
  EXPECT_EQ(loop.out, "20 rounds\n") << loop.err;
}

}  // namespace
}  // namespace zelvar::test

// The interactive prompt of `zelvar script`, on a pty as a user at a terminal
// has it: with the virtual reader's card on its own pty, lines are edited
// (Ctrl-A goes to the start of the line), Ctrl-P brings back the line before,
// also from the history file of an earlier session, which is the user's
// alone and holds no PIN; with standard error redirected, input is plain.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvar {
namespace {

const std::string kReadBinary = "00 B0 00 00 10";
const std::string kAnswer = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00  ok";

// zelvar on the slave side of a pty; the test types on the master side.
class PtySession {
 public:
  // `stderrFile` "": standard error on the pty too.
  PtySession(const std::vector<std::string>& args, const std::string& history,
             const std::string& stderrFile = "") {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("ZELVAR_HISTORY", history.c_str(), 1);
      ::setenv("TERM", "vt100", 1);
      if (!stderrFile.empty()) {
        const int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      std::string tool = ZELVAR_TOOL_PATH;
      argv.push_back(tool.data());
      std::vector<std::string> copy = args;
      for (std::string& arg : copy) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool Started() const { return pid_ > 0; }

  // Waits until the line editor has the terminal in its own (non-canonical)
  // mode: keys typed while the line discipline still edits lines are taken
  // by it (Ctrl-D would be its end of file, not the editor's).
  bool EditorHasTerminal() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      termios settings{};
      if (::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool LineDisciplineEdits() {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ICANON) != 0 &&
           (settings.c_lflag & ECHO) != 0;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until `text` has come since the last call, or ten seconds pass.
  bool Expect(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text, from_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  // Waits at most ten seconds for the tool to end, reading what it writes;
  // -2 when it had to be killed.
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return -2;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Transcript() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string seen_;
  std::size_t from_ = 0;
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ZelvarPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader_.Log();
  }
  test::VirtualReaderProcess reader_;
  test::TempDirectory dir_;
};

TEST_F(ZelvarPrompt, LinesAreEditedAndTheHistoryIsKeptForTheUserWithoutPins) {
#ifndef ZELVAR_TOOL_EDITS_LINES
  GTEST_SKIP() << "zelvar was built without line editing (libedit not found, or "
                  "ZELVAR_LINE_EDITING off)";
#endif
  const std::string history = (dir_.Path() / "state" / "zelvar" / "history").string();
  {
    PtySession session({"script", reader_.DevicePath(), "-k"}, history);
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.Expect("apdu> ")) << session.Transcript();
    // Typed without its class byte, which Ctrl-A then puts in front.
    ASSERT_TRUE(session.EditorHasTerminal());
    session.Type("B0 00 00 10\x01" "00 \r");
    EXPECT_TRUE(session.Expect("line 1: < " + kAnswer)) << session.Transcript();
    ASSERT_TRUE(session.Expect("apdu> ")) << session.Transcript();
    ASSERT_TRUE(session.EditorHasTerminal());
    session.Type("\x10\r");  // Ctrl-P: the line before
    EXPECT_TRUE(session.Expect("line 2: > " + kReadBinary)) << session.Transcript();
    EXPECT_TRUE(session.Expect("line 2: < " + kAnswer)) << session.Transcript();
    ASSERT_TRUE(session.Expect("apdu> ")) << session.Transcript();
    ASSERT_TRUE(session.EditorHasTerminal());
    session.Type("00 20 00 01 04 31 32 33 34 : xxxx\r");  // VERIFY with a PIN
    EXPECT_TRUE(session.Expect("line 3: < ")) << session.Transcript();
    ASSERT_TRUE(session.Expect("apdu> ")) << session.Transcript();
    ASSERT_TRUE(session.EditorHasTerminal());
    session.Type("\x04");  // Ctrl-D on an empty line ends the session
    EXPECT_EQ(session.Wait(), 0) << session.Transcript();
    EXPECT_NE(session.Transcript().find("script: 3 commands sent, 3 as expected"), std::string::npos)
        << session.Transcript();
  }
  struct stat file {};
  ASSERT_EQ(::stat(history.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat((dir_.Path() / "state" / "zelvar").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const std::string saved = ReadFile(history);
  EXPECT_NE(saved.find("00\\040B0\\04000\\04000\\04010"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("31\\04032"), std::string::npos) << saved;  // no PIN

  // The next session finds the line in the history.
  PtySession again({"script", reader_.DevicePath()}, history);
  ASSERT_TRUE(again.Expect("apdu> ")) << again.Transcript();
  ASSERT_TRUE(again.EditorHasTerminal());
  again.Type("\x10\r");
  EXPECT_TRUE(again.Expect("line 1: < " + kAnswer)) << again.Transcript();
  ASSERT_TRUE(again.Expect("apdu> ")) << again.Transcript();
  ASSERT_TRUE(again.EditorHasTerminal());
  again.Type("\x04");
  EXPECT_EQ(again.Wait(), 0) << again.Transcript();
}

// Ctrl-C at the prompt ends the tool, and the terminal is given back as it
// was (the line discipline's own editing, not the editor's raw mode).
TEST_F(ZelvarPrompt, CtrlCGivesTheTerminalBack) {
#ifndef ZELVAR_TOOL_EDITS_LINES
  GTEST_SKIP() << "zelvar was built without line editing";
#endif
  PtySession session({"script", reader_.DevicePath()}, (dir_.Path() / "history").string());
  ASSERT_TRUE(session.Expect("apdu> ")) << session.Transcript();
  ASSERT_TRUE(session.EditorHasTerminal());
  session.Type("00 B0\x03");
  const int code = session.Wait();
  EXPECT_TRUE(code == -1 || code == 130) << code << session.Transcript();
  EXPECT_TRUE(session.LineDisciplineEdits());
}

TEST_F(ZelvarPrompt, InputIsPlainWhenStandardErrorIsNoTerminal) {
  const std::string history = (dir_.Path() / "history").string();
  const std::string errors = (dir_.Path() / "errors.txt").string();
  PtySession session({"script", reader_.DevicePath()}, history, errors);
  ASSERT_TRUE(session.Started());
  // The terminal's own line discipline: Ctrl-A is a character of the line.
  session.Type("B0 00 00 10\x01" "00\n");
  session.Type(kReadBinary + "\n");
  EXPECT_TRUE(session.Expect("line 2: < " + kAnswer)) << session.Transcript();
  session.Type("\x04");
  EXPECT_EQ(session.Wait(), 0) << session.Transcript();
  const std::string log = ReadFile(errors);
  EXPECT_NE(log.find("apdu> "), std::string::npos) << log;
  EXPECT_NE(log.find("line 1: "), std::string::npos) << log;
  EXPECT_NE(log.find("(not sent; type it again)"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(history));
}

}  // namespace
}  // namespace zelvar

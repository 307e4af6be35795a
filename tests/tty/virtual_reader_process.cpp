/*
 * Spawns the reader program with its standard output on a pipe and its standard error in a
 * temporary file, then reads the first output line and collects the exit status, both under
 * steady-clock deadlines. When the constructor fails, pid_ and stdout_ stay -1, so later calls
 * return an empty line or -1 at once. status_ stays -2 until waitpid reaps the child.
 */
#include "tty/virtual_reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zelvar::test {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VirtualReaderProcess::VirtualReaderProcess(const std::vector<std::string>& options) {
  char errorName[] = "/tmp/zelvar-vr-stderr.XXXXXX";
  const int errorFd = ::mkstemp(errorName);
  if (errorFd < 0) {
    ADD_FAILURE() << "no file for the reader's standard error";
    return;
  }
  errorFile_ = errorName;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(errorFd);
    ADD_FAILURE() << "no pipe for the reader's standard output";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec but the duplicate on descriptor 1 is not, so it survives into
  // the program.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
  std::vector<std::string> args{ZELVAR_VIRTUAL_READER_PATH};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, ZELVAR_VIRTUAL_READER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(errorFd);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << ZELVAR_VIRTUAL_READER_PATH;
    return;
  }
  pid_ = pid;
  stdout_ = out[0];
}

VirtualReaderProcess::~VirtualReaderProcess() {
  if (pid_ > 0 && status_ == -2) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
  if (!errorFile_.empty()) ::unlink(errorFile_.c_str());
}

const std::string& VirtualReaderProcess::FirstLine() {
  if (lineRead_ || stdout_ < 0) return line_;
  // Set before the wait, so a timeout is final: later calls return the empty line without waiting
  // again.
  lineRead_ = true;
  const std::int64_t until = NowMs() + 10000;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const std::int64_t left = until - NowMs();
    if (left <= 0) return line_;
    pollfd entry{stdout_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    // Zero is end of file, which can come because the constructor closed the parent's write end;
    // an unfinished line is dropped.
    if (n <= 0) return line_;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  line_ = text.substr(0, text.find('\n'));
  return line_;
}

int VirtualReaderProcess::WaitForExit(double seconds) {
  if (pid_ <= 0) return -1;
  const auto until = NowMs() + static_cast<std::int64_t>(seconds * 1000);
  while (status_ == -2) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by a signal gives -1, which also differs from -2, so the child is not waited for
      // again.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (NowMs() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int VirtualReaderProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  // Once reaped, the pid may belong to another process, so only an unreaped child is signalled.
  if (status_ == -2) ::kill(pid_, signal);
  return WaitForExit(10);
}

std::string VirtualReaderProcess::Errors() const {
  std::ifstream in(errorFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zelvar::test

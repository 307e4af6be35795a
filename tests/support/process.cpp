/*
 * Runs child processes with fork and execv and talks to them over pipes. RunProcess does a whole
 * run in one call: it feeds the input, drains both outputs and then reaps the child.
 * VirtualReaderProcess leaves its child running instead: Start learns the pty from the child's
 * first line and links to it, Stop unlinks and reaps, and the destructor calls Stop before it
 * removes the log file and the link's folder.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelvar::test {
namespace {

// A descriptor of -1 stands for a pipe that was never made, so this also serves when only some of
// the pipe calls succeeded.
void CloseBoth(int fds[2]) {
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    CloseBoth(in);
    CloseBoth(out);
    CloseBoth(err);
    result.err = "pipe failed";
    return result;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The copies at 0, 1 and 2 stay open. The originals must go: a child holding the write end of
    // its own standard input would never see it end.
    CloseBoth(in);
    CloseBoth(out);
    CloseBoth(err);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the unflushed stdio buffers
    // that fork copied from the parent.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.err = "fork failed";
    return result;
  }

  // Feed the input and drain both outputs together, so that no pipe fills up
  // and stalls the child.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  int outFd = out[0];
  int errFd = err[0];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    // poll skips negative descriptors and gives them revents 0, so a finished pipe can keep its
    // place in the array.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      // Any event counts, POLLHUP too: once the child's end is closed, read returns what is left
      // and then 0, which closes this side.
      if (fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, such as EPIPE from a child that no longer reads, ends the feeding but not
      // the draining.
      if (n <= 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool VirtualReaderProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  char logName[] = "/tmp/zelvar-virtual-reader-XXXXXX";
  const int logFd = ::mkstemp(logName);
  int out[2] = {-1, -1};
  if (logFd < 0 || ::pipe(out) != 0) {
    if (logFd >= 0) ::close(logFd);
    startError_ = "no log file or pipe";
    return false;
  }
  logPath_ = logName;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // Pointers are taken only once argv is complete, because growing the vector could move the
  // strings.
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(logFd, 2);
    ::execv(cargs[0], cargs.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(logFd);
  if (pid_ < 0) {
    ::close(out[0]);
    startError_ = "fork failed";
    return false;
  }
  // The first line is the pty's path; the reader has made the pty raw before.
  std::string line;
  // Reading single bytes stops right at the newline. A child that exits without writing one ends
  // the loop too, as the parent has closed its own write end.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.rfind("/dev/", 0) != 0) {
    startError_ = "the virtual reader named no pty: \"" + line + "\"";
    // The log file outlives Stop, so Log can still show the child's standard error below the
    // reason.
    Stop();
    return false;
  }
  pty_ = line;
  char linkDir[] = "/tmp/zelvar-reader-link-XXXXXX";
  if (::mkdtemp(linkDir) == nullptr) {
    startError_ = "no folder for the device link";
    Stop();
    return false;
  }
  linkDir_ = linkDir;
  // symlink fails on a name that exists, so the fixed name "tty" goes into a folder that mkdtemp
  // has just made.
  link_ = linkDir_ + "/tty";
  if (::symlink(pty_.c_str(), link_.c_str()) != 0) {
    startError_ = "no device link";
    Stop();
    return false;
  }
  return true;
}

VirtualReaderProcess::~VirtualReaderProcess() {
  // Stop has to come first, since rmdir removes only an empty folder and the link is still in it.
  Stop();
  if (!logPath_.empty()) std::remove(logPath_.c_str());
  if (!linkDir_.empty()) ::rmdir(linkDir_.c_str());
}

int VirtualReaderProcess::Stop() {
  // The device name goes first, so nothing can open the pty by it any more.
  if (!link_.empty()) ::unlink(link_.c_str());
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A second Stop, such as the destructor's, then returns the saved code and signals no process.
    pid_ = -1;
  }
  return exitCode_;
}

std::string VirtualReaderProcess::Log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return startError_.empty() ? text.str() : startError_ + "\n" + text.str();
}

std::size_t VirtualReaderProcess::BlocksReceived() const {
  const std::string log = Log();
  std::size_t count = 0;
  for (std::size_t at = log.find("> "); at != std::string::npos; at = log.find("> ", at + 1)) {
    // Only a "> " at the start of a line counts: "> 12 > 34\n> 56" gives 2.
    if (at == 0 || log[at - 1] == '\n') ++count;
  }
  return count;
}

}  // namespace zelvar::test

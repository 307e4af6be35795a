// Runs a program as a child process and collects what it wrote, for tests of
// the command-line tools (POSIX only).
#ifndef ZELVAR_TESTS_SUPPORT_PROCESS_H
#define ZELVAR_TESTS_SUPPORT_PROCESS_H

#include <cstddef>
#include <string>
#include <vector>

namespace zelvar::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when the program did not end normally
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs `argv` (argv[0] the program's path) in the current directory with
// `input` on its standard input, and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

// The virtual reader (zelvar-virtual-reader) running in the background for
// one test: started with the arguments given, its pty's path read from its
// first line of output, its standard error kept in a file; ended with
// SIGTERM by Stop or the destructor.
//
// DevicePath() is a name of the reader's own that vanishes with it, as the
// node of an unplugged USB-serial adapter does: a link to the pty, removed by
// Stop before the reader ends. A pty's number is handed to the next program
// that asks for a pty, often another test's reader, so a program that reopens
// a vanished reader by its pty path (a PC/SC driver probing for the card
// again) could otherwise reach a stranger's reader.
class VirtualReaderProcess {
 public:
  VirtualReaderProcess() = default;
  ~VirtualReaderProcess();
  VirtualReaderProcess(const VirtualReaderProcess&) = delete;
  VirtualReaderProcess& operator=(const VirtualReaderProcess&) = delete;

  // False (with the reason in Log()) when it did not start or named no pty.
  bool Start(const std::string& program, const std::vector<std::string>& args);
  const std::string& PtyPath() const { return pty_; }
  const std::string& DevicePath() const { return link_; }
  // Ends it and returns its exit code (-1 when it did not end normally).
  int Stop();
  // What it wrote to standard error so far.
  std::string Log() const;
  // The whole blocks it logged receiving so far (its "> " lines, written
  // with -v).
  std::size_t BlocksReceived() const;

 private:
  int pid_ = -1;
  int exitCode_ = -1;
  std::string pty_;
  std::string linkDir_;
  std::string link_;
  std::string logPath_;
  std::string startError_;
};

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_PROCESS_H

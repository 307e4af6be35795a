// A zelvar-virtual-reader child process for the tests: started with options,
// its pty path read from the first line of its standard output, its standard
// error kept in a file, ended by a signal or waited for.
#ifndef ZELVAR_TESTS_TTY_VIRTUAL_READER_PROCESS_H
#define ZELVAR_TESTS_TTY_VIRTUAL_READER_PROCESS_H

#include <string>
#include <vector>

namespace zelvar::test {

class VirtualReaderProcess {
 public:
  // Starts the program (ZELVAR_VIRTUAL_READER_PATH) with `options`; fails the
  // running test when it cannot.
  explicit VirtualReaderProcess(const std::vector<std::string>& options);
  // Ends a program still running (SIGKILL) and reaps it.
  ~VirtualReaderProcess();
  VirtualReaderProcess(const VirtualReaderProcess&) = delete;
  VirtualReaderProcess& operator=(const VirtualReaderProcess&) = delete;

  // The first line of standard output (the pty path), waiting at most ten
  // seconds; empty when the program ended or said nothing in that time.
  const std::string& FirstLine();
  // Sends `signal` and waits for the end; the exit status, or -1 when the
  // program did not end within ten seconds or died from a signal.
  int Stop(int signal);
  // Waits at most `seconds` for the program to end by itself; its exit status,
  // or -1 (still running, or died from a signal).
  int WaitForExit(double seconds);
  // Everything the program wrote to standard error so far.
  std::string Errors() const;

 private:
  int pid_ = -1;
  int stdout_ = -1;
  int status_ = -2;  // -2: not reaped yet
  bool lineRead_ = false;
  std::string line_;
  std::string errorFile_;
};

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_TTY_VIRTUAL_READER_PROCESS_H

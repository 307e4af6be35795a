// Runs a program as a child process and collects what it wrote, for tests of
// the command-line tools (POSIX only).
#ifndef ZELVAR_TESTS_SUPPORT_PROCESS_H
#define ZELVAR_TESTS_SUPPORT_PROCESS_H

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

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_PROCESS_H

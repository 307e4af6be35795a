// The commands of the tool. Each returns the process exit code:
#ifndef ZELVAR_TOOLS_ZELVAR_COMMANDS_H
#define ZELVAR_TOOLS_ZELVAR_COMMANDS_H

#include <string>
#include <vector>

#include "reader_session.h"

namespace zelvar::cli {

enum ExitCode {
  kExitSuccess = 0,
  kExitStatusWord = 1,      // a status word other than 90 00 (or one a script did not expect)
  kExitUsage = 2,           // usage or input error; nothing was sent
  kExitNoReader = 3,        // no such reader, or it did not open
  kExitExchangeFailed = 4,  // the exchange failed (0xFFFF, 0x6201 and the like)
};

// Where results go: text lines on standard output, or with --json one JSON
// object a line. Errors of the tool itself go to standard error as one line.
struct Output {
  bool json = false;
};

int ReportUsageError(const std::string& message);

int RunTypes(const Output& out);
int RunList(const Output& out, const std::string& type);
int RunStatus(const Output& out, const std::string& type);
int RunReset(const Output& out, const SessionOptions& session);
int RunResetReader(const Output& out, const SessionOptions& session);
int RunSend(const Output& out, const SessionOptions& session, const std::vector<std::string>& apdus,
            bool keepGoing);
// `file` "" or "-" reads the script from standard input.
int RunScript(const Output& out, const SessionOptions& session, const std::string& file,
              bool keepGoing);
int RunDes(const Output& out, const std::string& operation, const std::string& key,
           const std::string& block);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_COMMANDS_H

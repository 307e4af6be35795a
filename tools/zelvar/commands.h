// The commands of the tool. Each returns the process exit code (main hands
// it to FinishProcess, which may put a stop signal's or an output failure's
// code in its place):
#ifndef ZELVAR_TOOLS_ZELVAR_COMMANDS_H
#define ZELVAR_TOOLS_ZELVAR_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

#include "atr_command.h"
#include "reader_session.h"

namespace zelvar::cli {

enum ExitCode {
  kExitSuccess = 0,
  kExitStatusWord = 1,      // a status word other than 90 00 (or one a script did not expect)
  kExitUsage = 2,           // usage or input error; nothing was sent
  kExitNoReader = 3,        // no such reader, or it did not open (wait: not within the limit)
  kExitExchangeFailed = 4,  // the exchange failed (0xFFFF, 0x6201 and the like)
  kExitOutput = 5,          // standard output or standard error could not be written
};

// Where results go: text lines on standard output, or with --json one JSON
// object a line. Errors go to standard error as one line, and with --json
// also as an object on standard output (tools/zelvar/zelvar-json.schema.json
// describes every line).
struct Output {
  bool json = false;
  bool dump = false;    // -x: data as hex and ASCII, 16 bytes a line
  std::string command;  // the command being run, "" before it is known
  bool explainAtr = false;  // reset --explain: the answer to reset explained (atr_command.h)
  // The reader the command line named, for the error objects of the
  // commands that take one (their `type`, null when none was named).
  std::optional<std::string> type;
};

// Whether `command` takes a reader's TYPE (its JSON lines carry `type`).
bool NamesReader(const std::string& command);

int ReportUsageError(const Output& out, const std::string& message);

// The tool's version and the library file it runs with.
int RunVersion(const Output& out, const char* version);
int RunTypes(const Output& out);
// `type` "" lists every reader the tool can find.
int RunList(const Output& out, const std::string& type);
int RunStatus(const Output& out, const std::string& type);
// wait: until the device that `type` picks is present (or, `gone`, absent);
// monitor: prints every change. Both stop after `seconds` (below 0: never).
int RunWait(const Output& out, const std::string& type, bool gone, double seconds);
int RunMonitor(const Output& out, const std::string& type, double seconds);
int RunReset(const Output& out, const SessionOptions& session);
int RunResetReader(const Output& out, const SessionOptions& session);
// How send and script treat their APDUs.
struct SendOptions {
  bool keepGoing = false;  // -k: on after a status word not expected
  bool raw = false;        // --raw: length bytes not checked against the data
};
int RunSend(const Output& out, const SessionOptions& session, const std::vector<std::string>& apdus,
            const SendOptions& send);
// `file` "" (none given) or "-" reads the script from standard input.
int RunScript(const Output& out, const SessionOptions& session, const std::string& file,
              const SendOptions& send);
int RunDes(const Output& out, const std::string& operation, const std::string& key,
           const std::string& block);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_COMMANDS_H

#include "command_output.h"
#include "run_state.h"

#include <cstdio>
#include <iostream>

namespace zelvar::cli {

// One object a line. Type names and device paths are the caller's and the
// system's bytes, not always UTF-8: bytes that are no UTF-8 become U+FFFD.
void Emit(const json& object) {
  std::cout << object.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  OutputWorks();  // at once, while errno still says why a write failed
}

// A failure that is a result (a reader that did not open, a failed call): in
// JSON mode an object on standard output, in text one line on standard error.
int ReportFailure(const Output& out, json object, const std::string& message, int code) {
  std::cerr << "zelvar: " << message << std::endl;
  if (out.json) {
    object["error"] = message;
    object["exit"] = code;
    Emit(object);
  }
  return code;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return "success";
    case Outcome::kCardStatus:
      return "card";
    case Outcome::kNotDelivered:
      return "failed";
  }
  return "failed";
}

int ExitFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return kExitSuccess;
    case Outcome::kCardStatus:
      return kExitStatusWord;
    case Outcome::kNotDelivered:
      return kExitExchangeFailed;
  }
  return kExitExchangeFailed;
}

// The text line of a result of a card call: the status word and whose it is.
std::string VerdictLine(std::int32_t result, const Verdict& verdict) {
  if (verdict.outcome == Outcome::kNotDelivered) {
    return "failed " + FormatResult(result) + "  " + verdict.meaning +
           " (the library's or the reader's failure, not a status word of the card)";
  }
  const std::string sw = FormatStatusWord(static_cast<std::uint16_t>(result));
  if (verdict.outcome == Outcome::kSuccess) return "sw     " + sw + "  " + verdict.meaning;
  return "sw     " + sw + "  the card says: " + verdict.meaning;
}

json ResultObject(const char* command, const SessionOptions& session) {
  json object{{"command", command}, {"type", session.type}};
  if (session.path) object["path"] = *session.path;
  return object;
}

void AddVerdict(json& object, const Exchange& answer, const Verdict& verdict) {
  object["result"] = answer.result;
  object["outcome"] = OutcomeName(verdict.outcome);
  object["meaning"] = verdict.meaning;
  if (verdict.outcome != Outcome::kNotDelivered) {
    object["sw"] = FormatStatusWord(static_cast<std::uint16_t>(answer.result));
  }
  object["ms"] = answer.milliseconds;
}

// Opens the session's reader; on failure reports it and gives the exit code.
int OpenOrReport(const Output& out, const char* command, const SessionOptions& options,
                 ReaderSession& session) {
  std::string error;
  bool openFailed = false;
  if (session.Open(error, openFailed)) return kExitSuccess;
  return ReportFailure(out, ResultObject(command, options), error,
                       openFailed ? kExitNoReader : kExitUsage);
}

// Closes the reader; a refused close turns success into an exchange failure,
// a record that could not be written into a usage error.
int CloseAndFinish(ReaderSession& session, int code) {
  if (!session.Close()) {
    std::cerr << "zelvar: the library refused to close the reader" << std::endl;
    if (code == kExitSuccess) code = kExitExchangeFailed;
  }
  if (session.RecordFailed() && code == kExitSuccess) code = kExitUsage;
  return code;
}

// Data in text: one line of spaced hex after `label`, or with -x a dump.
void PrintData(const Output& out, const char* label, const Bytes& data) {
  if (out.dump && !data.empty()) {
    std::printf("%s\n%s", label, FormatDump(data, "  ").c_str());
  } else {
    std::printf("%-6s %s\n", label, FormatHex(data).c_str());
  }
}

bool NamesReader(const std::string& command) {
  for (const char* name : {"list", "status", "wait", "monitor", "reset", "reset-reader", "send", "script"}) {
    if (command == name) return true;
  }
  return false;
}

int ReportUsageError(const Output& out, const std::string& message, const json& fields) {
  std::cerr << "zelvar: " << message << std::endl;
  if (out.json) {
    json object = fields;
    object["command"] = out.command.empty() ? json(nullptr) : json(out.command);
    if (NamesReader(out.command)) object["type"] = out.type ? json(*out.type) : json(nullptr);
    object["error"] = message;
    object["exit"] = kExitUsage;
    Emit(object);
  }
  return kExitUsage;
}

int ReportUsageError(const Output& out, const std::string& message) {
  return ReportUsageError(out, message, json::object());
}

}  // namespace zelvar::cli

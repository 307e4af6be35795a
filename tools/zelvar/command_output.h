// What every command of the tool shares: the JSON line, the report of a
// failure, the verdict of a result, opening and closing the session's reader.
#ifndef ZELVAR_TOOLS_ZELVAR_COMMAND_OUTPUT_H
#define ZELVAR_TOOLS_ZELVAR_COMMAND_OUTPUT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "reader_session.h"
#include "status_words.h"

namespace zelvar::cli {

using nlohmann::json;

// One object a line on standard output.
void Emit(const json& object);
// A usage or input error whose object carries more fields (a script's `line`).
int ReportUsageError(const Output& out, const std::string& message, const json& fields);
// A failure that is a result (a reader that did not open, a failed call): one
// line on standard error and, in JSON mode, the object with `error` and
// `exit` on standard output.
int ReportFailure(const Output& out, json object, const std::string& message, int code);
const char* OutcomeName(Outcome outcome);
int ExitFor(Outcome outcome);
// The text line of a result of a card call: the status word and whose it is.
std::string VerdictLine(std::int32_t result, const Verdict& verdict);
json ResultObject(const char* command, const SessionOptions& session);
void AddVerdict(json& object, const Exchange& answer, const Verdict& verdict);
// Opens the session's reader; on failure reports it and gives the exit code.
int OpenOrReport(const Output& out, const char* command, const SessionOptions& options,
                 ReaderSession& session);
// Closes the reader; a refused close turns success into an exchange failure,
// a record that could not be written into a usage error.
int CloseAndFinish(ReaderSession& session, int code);
// Data in text: one line of spaced hex after `label`, or with -x a dump.
void PrintData(const Output& out, const char* label, const Bytes& data);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_COMMAND_OUTPUT_H

// The script command: a script file checked whole and then sent, a stream
// sent line by line, or a session typed at the apdu> prompt.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "command_output.h"
#include "line_editor.h"
#include "run_state.h"
#include "script.h"
#include "system.h"

namespace zelvar::cli {

namespace {

void Prompt() { std::fputs("apdu> ", stderr); }

// Where a script comes from: a file given by name, read twice (every line is
// checked before the reader opens, so that a bad line sends nothing), or a
// stream (standard input, a pipe, a device), whose lines are sent as they
// are read.
struct ScriptSource {
  std::string name;       // for messages
  std::ifstream file;
  bool fromFile = false;  // a plain file: checked whole first
  bool terminal = false;  // standard input is a terminal: prompts, bad lines skipped
  std::istream* in = nullptr;
};

// Opens the source; a usage error's message in `error` when it cannot.
bool OpenScript(const std::string& file, ScriptSource& source, std::string& error) {
  if (file.empty() || file == "-") {
    source.name = "standard input";
    source.in = &std::cin;
    source.terminal = StandardInputIsTerminal();
    return true;
  }
  source.name = file;
  std::error_code failure;
  const auto status = std::filesystem::status(file, failure);
  if (std::filesystem::is_directory(status)) {
    error = file + " is a folder, not a script";
    return false;
  }
  errno = 0;
  source.file.open(file, std::ios::binary);
  if (!source.file) {
    error = "cannot read the script " + file + " (" +
            (errno != 0 ? std::strerror(errno) : "it does not open") + ")";
    return false;
  }
  source.fromFile = std::filesystem::is_regular_file(status);
  source.in = &source.file;
  return true;
}

// Reads a whole file script once to check it; the number of commands.
bool CheckScript(ScriptSource& source, bool raw, std::size_t& commands, std::string& error,
                 int& badLine) {
  ScriptReader reader(*source.in, raw);
  ScriptLine line;
  commands = 0;
  for (;;) {
    switch (reader.Next(line, error)) {
      case ScriptReader::kEnd:
        source.file.clear();
        source.file.seekg(0);
        return static_cast<bool>(source.file);
      case ScriptReader::kError:
        badLine = reader.LinesRead();
        return false;
      case ScriptReader::kLine:
        ++commands;
        break;
    }
  }
}

struct ScriptTally {
  std::size_t sent = 0;
  std::size_t matched = 0;
  std::size_t unexpected = 0;
  int stoppedAt = 0;
  bool failed = false;
};

// Runs one line; false when the script stops there.
bool RunScriptLine(const Output& out, const SessionOptions& options, ReaderSession& session,
                   const ScriptLine& line, bool keepGoing, ScriptTally& tally) {
  const Exchange answer = line.reset ? session.ResetCard() : session.Transmit(line.apdu);
  ++tally.sent;
  const Verdict verdict = line.reset ? JudgeResetResult(answer.result, session.IsSoftCard())
                                     : JudgeCommandResult(answer.result);
  const bool delivered = verdict.outcome != Outcome::kNotDelivered;
  const bool asExpected = delivered && line.expected.Matches(answer.result);
  if (out.json) {
    json object = ResultObject("script", options);
    object["line"] = line.number;
    if (line.reset) {
      object["reset"] = true;
    } else {
      object["apdu"] = FormatHex(line.apdu);
    }
    object["expected"] = line.expected.text;
    object["as_expected"] = asExpected;
    if (delivered) object[line.reset ? "atr" : "data"] = FormatHex(answer.data);
    AddVerdict(object, answer, verdict);
    Emit(object);
  } else {
    if (line.reset) {
      std::printf("line %d: reset\n", line.number);
    } else {
      std::printf("line %d: > %s\n", line.number, FormatHex(line.apdu).c_str());
    }
    if (delivered) {
      Bytes whole = answer.data;
      whole.push_back(static_cast<std::uint8_t>(answer.result >> 8));
      whole.push_back(static_cast<std::uint8_t>(answer.result & 0xFF));
      std::printf("line %d: %s %s  %s%s\n", line.number, line.reset ? "atr" : "<",
                  FormatHex(whole).c_str(),
                  asExpected ? "ok" : ("UNEXPECTED (expected " + line.expected.text + ")").c_str(),
                  verdict.outcome == Outcome::kSuccess ? "" : (": " + verdict.meaning).c_str());
      if (out.dump) std::fputs(FormatDump(answer.data, "  ").c_str(), stdout);
    } else {
      std::printf("line %d: %s\n", line.number, VerdictLine(answer.result, verdict).c_str());
    }
    OutputWorks();  // flushes: each line as it comes
  }
  if (!delivered) {
    tally.failed = true;
    tally.stoppedAt = line.number;
    return false;
  }
  if (asExpected) {
    ++tally.matched;
    return true;
  }
  ++tally.unexpected;
  if (keepGoing) return true;
  tally.stoppedAt = line.number;
  return false;
}

}  // namespace

int RunScript(const Output& out, const SessionOptions& options, const std::string& file,
              const SendOptions& send) {
  ScriptSource source;
  std::string error;
  if (!OpenScript(file, source, error)) return ReportUsageError(out, error);
  std::size_t commands = 0;
  if (source.fromFile) {
    int badLine = 0;
    if (!CheckScript(source, send.raw, commands, error, badLine)) {
      return ReportUsageError(out, source.name + ": " + error, {{"line", badLine}});
    }
    // Nothing to send is a mistake (a wrong file): said, not passed.
    if (commands == 0) return ReportUsageError(out, source.name + " holds no command");
  }

  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "script", options, session)) return code;
  if (source.terminal && !out.json) {
    std::cerr << "zelvar: one command a line (an APDU in hex, : and the status word expected, or "
                 "reset); end with "
              << EndOfInputKeys() << std::endl;
  }
  PromptInput prompt(source.terminal ? "apdu> " : nullptr);  // line editing where it can
  ScriptReader reader(source.terminal ? prompt.Stream() : *source.in, send.raw);
  ScriptTally tally;
  ScriptLine line;
  bool inputError = false;
  // On a terminal a status word the user did not expect is shown and the
  // session goes on; a failed exchange ends it all the same.
  const bool goOn = send.keepGoing || source.terminal;
  for (;;) {
    if (ShouldStop()) break;
    const ScriptReader::Result read = reader.Next(line, error, source.terminal && !prompt.Edits() ? Prompt : nullptr);
    if (read == ScriptReader::kEnd) break;
    // A stop signal interrupts the read: what came before it is not sent.
    if (ShouldStop()) break;
    if (read == ScriptReader::kError) {
      if (source.terminal) {
        std::cerr << "zelvar: " << error << " (not sent; type it again)" << std::endl;
        continue;
      }
      // A stream cannot be checked ahead: the script stops at its bad line.
      ReportUsageError(out,
                       source.name + ": " + error + "; stopped, " + std::to_string(tally.sent) +
                           " command(s) sent before it",
                       {{"line", reader.LinesRead()}, {"sent", tally.sent}});
      inputError = true;
      break;
    }
    if (!RunScriptLine(out, options, session, line, goOn, tally)) break;
  }
  if (source.terminal) std::fputs("\n", stderr);
  const bool interrupted = StopSignal() != 0;
  if (tally.sent == 0 && !inputError && !source.fromFile && !interrupted) {
    session.Close();
    return ReportUsageError(out, source.name + " holds no command");
  }

  const std::size_t notSent = source.fromFile ? commands - tally.sent : 0;
  if (out.json) {
    json summary = ResultObject("script", options);
    summary["summary"] = true;
    summary["sent"] = tally.sent;
    summary["matched"] = tally.matched;
    summary["unexpected"] = tally.unexpected;
    summary["failed"] = tally.failed;
    if (source.fromFile) {
      summary["commands"] = commands;
      summary["not_sent"] = notSent;
    }
    if (tally.stoppedAt != 0) summary["stopped_at_line"] = tally.stoppedAt;
    if (interrupted) summary["interrupted"] = true;
    Emit(summary);
  } else {
    if (source.fromFile) {
      std::printf("script: %zu of %zu commands sent", tally.sent, commands);
    } else {
      std::printf("script: %zu command%s sent", tally.sent, tally.sent == 1 ? "" : "s");
    }
    std::printf(", %zu as expected, %zu unexpected", tally.matched, tally.unexpected);
    if (tally.failed) std::printf(", the exchange failed");
    if (tally.stoppedAt != 0 && (notSent != 0 || !source.fromFile)) {
      std::printf("; stopped at line %d", tally.stoppedAt);
      if (notSent != 0) std::printf(", %zu not sent", notSent);
    }
    if (interrupted) std::printf("; stopped by a signal");
    std::printf("\n");
  }
  const int code = inputError       ? kExitUsage
                   : tally.failed   ? kExitExchangeFailed
                   : tally.unexpected != 0 ? kExitStatusWord
                                           : kExitSuccess;
  return CloseAndFinish(session, code);
}

}  // namespace zelvar::cli

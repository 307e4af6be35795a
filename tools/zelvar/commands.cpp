#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "device_paths.h"
#include "line_editor.h"
#include "reader_types.h"
#include "script.h"
#include "status_words.h"
#include "system.h"
#include "watch_subject.h"
#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

using nlohmann::json;

// One object a line. Type names and device paths are the caller's and the
// system's bytes, not always UTF-8: bytes that are no UTF-8 become U+FFFD.
void Emit(const json& object) {
  std::cout << object.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// A failure that is a result (a reader that did not open, a failed call): in
// JSON mode an object on standard output, in text one line on standard error.
int ReportFailure(const Output& out, json object, const std::string& message, int code) {
  if (out.json) {
    object["error"] = message;
    object["exit"] = code;
    Emit(object);
  } else {
    std::cerr << "zelvar: " << message << std::endl;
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

// The presence of the device that `type` picks: the library's status; for a
// serial port, whose reader type cannot tell, absent when the tool sees that
// its device name does not exist. `viaName` says the tool decided.
std::int32_t Presence(const std::string& type, std::int32_t& result, bool& viaName) {
  std::int32_t status = ZR_STATUS_UNKNOWN;
  viaName = false;
  result = GetReaderStatus(type.c_str(), &status);
  if (result == ZR_OK && status == ZR_STATUS_UNKNOWN && TypeOf(type).kind == TypeKind::kSerial &&
      KeyInOtherCase(type) == nullptr && DeviceNameExists(type) == 0) {
    viaName = true;
    status = ZR_STATUS_ABSENT;
  }
  return status;
}

const char* PresenceName(std::int32_t status) {
  return status == ZR_STATUS_PRESENT  ? "present"
         : status == ZR_STATUS_ABSENT ? "absent"
                                      : "cannot tell";
}

// The software cards of the current directory: files Quendaris<n> of the
// card file's size.
std::vector<std::string> SoftCards() {
  constexpr std::uintmax_t kCardFileSize = 10656;
  constexpr char kPrefix[] = "Quendaris";
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0 || name.size() == sizeof kPrefix - 1) continue;
    std::error_code sizeError;
    if (entry.is_regular_file(sizeError) && entry.file_size(sizeError) == kCardFileSize) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int ReportUsageError(const Output& out, const std::string& message) {
  std::cerr << "zelvar: " << message << std::endl;
  if (out.json) {
    Emit({{"command", out.command.empty() ? json(nullptr) : json(out.command)},
          {"error", message},
          {"exit", kExitUsage}});
  }
  return kExitUsage;
}

int RunVersion(const Output& out, const char* version) {
  const std::string library = LibraryFile();
  if (out.json) {
    Emit({{"command", "version"}, {"version", version}, {"library", library}});
  } else {
    std::printf("zelvar %s (built with the ZelvarReader %s header)\nlibrary %s\n", version,
                version, library.empty() ? "(its file cannot be told)" : library.c_str());
  }
  return kExitSuccess;
}

int RunTypes(const Output& out) {
  for (const TypeInfo* type = TypesBegin(); type != TypesEnd(); ++type) {
    if (out.json) {
      Emit({{"command", "types"}, {"key", type->key}, {"name", type->name},
            {"reaches", type->reaches}, {"path", type->path}});
    } else {
      std::printf("%-16s %s\n%-16s --path: %s\n", type->name, type->reaches, "", type->path);
    }
  }
  if (!out.json) {
    std::printf(
        "\n<d> is an index digit: 1 picks the first present device of the model (see zelvar list).\n"
        "Keys are compared case-sensitively at the start of the name.\n");
  }
  return kExitSuccess;
}

namespace {

// Counts and lists the devices of one type through the library. Returns the
// exit code; `quiet` skips types that cannot count (the listing of all).
int ListOfType(const Output& out, const std::string& type, const char* kind, bool quiet) {
  json object{{"command", "list"}, {"type", type}};
  if (kind != nullptr) object["kind"] = kind;
  std::int32_t count = 0;
  const std::int32_t counted = EnumReaders(type.c_str(), &count);
  if (counted == ZR_NO_ANSWER) {
    if (quiet) return kExitSuccess;
    return ReportFailure(out, object, type + ": this reader type cannot count its devices",
                         kExitNoReader);
  }
  if (counted == ZR_E_DISCOVERY && quiet) {
    // In the listing of all readers one kind that cannot be asked (no PC/SC
    // service, say) is a note, not a failure of the listing.
    const std::string note = type + ": its devices cannot be found (discovery failed, 60)";
    if (out.json) {
      object["error"] = note;
      Emit(object);
    } else {
      std::printf("%s\n", note.c_str());
    }
    return kExitSuccess;
  }
  if (counted == ZR_E_DISCOVERY) {
    return ReportFailure(out, object, type + ": discovery of the present devices failed (60)",
                         kExitExchangeFailed);
  }
  if (counted != ZR_OK) {
    return ReportFailure(out, object, type + ": the library refused the query (" +
                                          std::to_string(counted) + ")",
                         kExitUsage);
  }

  std::vector<std::string> paths;
  const std::int32_t result = ListDevicePaths(CT_EnumDeviceByType, type, paths);
  if (result != ZR_OK) {
    return ReportFailure(out, object,
                         type + ": the device paths cannot be listed (" + std::to_string(result) +
                             ")",
                         result == ZR_E_DISCOVERY ? kExitExchangeFailed : kExitNoReader);
  }
  if (out.json) {
    object["count"] = count;
    object["paths"] = paths;
    Emit(object);
  } else {
    std::printf("%s: %d device%s\n", type.c_str(), count, count == 1 ? "" : "s");
    for (const std::string& path : paths) std::printf("  %s\n", path.c_str());
  }
  return kExitSuccess;
}

// A list the tool found itself (serial ports, card files).
void ListFound(const Output& out, const char* kind, const char* title,
               const std::vector<std::string>& names, const std::vector<std::string>& types) {
  if (out.json) {
    Emit({{"command", "list"}, {"kind", kind}, {"count", names.size()}, {"paths", names},
          {"types", types}});
    return;
  }
  std::printf("%s: %zu\n", title, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == types[i]) {
      std::printf("  %s\n", names[i].c_str());
    } else {
      std::printf("  %-24s %s\n", types[i].c_str(), names[i].c_str());
    }
  }
}

// Every reader the tool can find: the devices of each type that the library
// counts (the HID models, and any type the library lists so), the serial
// ports of the system and the software cards of the current directory.
int ListAll(const Output& out) {
  int code = kExitSuccess;
  for (const TypeInfo* type = TypesBegin(); type != TypesEnd(); ++type) {
    switch (type->kind) {
      case TypeKind::kHid:
        code = std::max(code, ListOfType(out, type->key, "hid", true));
        break;
      case TypeKind::kOther: {
        std::string kind = type->key;
        for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        code = std::max(code, ListOfType(out, type->key, kind.c_str(), true));
        break;
      }
      case TypeKind::kToken:
        code = std::max(code, ListOfType(out, type->key, nullptr, true));
        break;
      case TypeKind::kSoftCard: {
        const std::vector<std::string> files = SoftCards();
        std::vector<std::string> names;
        for (const std::string& file : files) names.push_back(type->key + file.substr(9));
        ListFound(out, "soft-card", "software cards in the current directory", files, names);
        break;
      }
      case TypeKind::kSerial: {
        const std::vector<std::string> ports = SerialPorts();
        ListFound(out, "serial", "serial ports", ports, ports);
        break;
      }
    }
  }
  return code;
}

}  // namespace

int RunList(const Output& out, const std::string& type) {
  if (type.empty()) return ListAll(out);
  return ListOfType(out, type, nullptr, false);
}

int RunStatus(const Output& out, const std::string& type) {
  json object{{"command", "status"}, {"type", type}};
  std::int32_t result = ZR_OK;
  bool viaName = false;
  const std::int32_t status = Presence(type, result, viaName);
  if (result != ZR_OK) {
    return ReportFailure(out, object,
                         type + ": the library refused the query (" + std::to_string(result) + ")",
                         kExitUsage);
  }
  const char* text = PresenceName(status);
  if (out.json) {
    object["status"] = text;
    object["code"] = status;
    Emit(object);
  } else {
    std::printf("%s: %s", type.c_str(), text);
#ifdef _WIN32
    if (viaName) std::printf(" (no such port)");
#else
    if (viaName) std::printf(" (no such path)");
#endif
    if (status == ZR_STATUS_UNKNOWN) std::printf(" (this reader type does not report presence)");
    std::printf("\n");
  }
  return status == ZR_STATUS_ABSENT ? kExitNoReader : kExitSuccess;
}

namespace {

// The presence of a type as wait and monitor see it: the status, or for a
// serial port the existence of its device name. ZR_STATUS_UNKNOWN when
// neither tells; a result other than 0 from the library in `result`.
std::int32_t WatchedPresence(const std::string& type, std::int32_t& result) {
  bool viaName = false;
  const std::int32_t status = Presence(type, result, viaName);
  if (result == ZR_OK && status == ZR_STATUS_UNKNOWN && TypeOf(type).kind == TypeKind::kSerial &&
      DeviceNameExists(type) == 1) {
    return ZR_STATUS_PRESENT;
  }
  return status;
}

// The pause between two looks at the device.
constexpr int kWatchIntervalMs = 100;

// Watches the presence of `type` until `done` says stop or `seconds` pass;
// `report` gets each change (the first look too). Returns the exit code.
template <typename Report, typename Done>
int Watch(const Output& out, const char* command, const std::string& type, double seconds,
          Report report, Done done, bool& finished) {
  json object{{"command", command}, {"type", type}};
  const auto start = std::chrono::steady_clock::now();
  std::int32_t last = -1;
  finished = false;
  for (;;) {
    std::int32_t result = ZR_OK;
    const std::int32_t status = WatchedPresence(type, result);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != ZR_OK) {
      return ReportFailure(out, object,
                           type + ": the library refused the query (" + std::to_string(result) + ")",
                           kExitUsage);
    }
    if (status == ZR_STATUS_UNKNOWN) {
      return ReportFailure(out, object,
                           type + ": its presence cannot be told (the reader type does not report "
                                  "it, or the discovery of its devices failed)",
                           kExitUsage);
    }
    if (status != last) report(status, elapsed);
    last = status;
    if (done(status)) {
      finished = true;
      return kExitSuccess;
    }
    if (seconds >= 0 && elapsed >= seconds) return kExitSuccess;
    SleepMilliseconds(kWatchIntervalMs);
  }
}

}  // namespace

int RunWait(const Output& out, const std::string& type, bool gone, double seconds) {
  const std::int32_t wanted = gone ? ZR_STATUS_ABSENT : ZR_STATUS_PRESENT;
  bool finished = false;
  double reachedAfter = 0;
  const int code = Watch(
      out, "wait", type, seconds, [&](std::int32_t, double elapsed) { reachedAfter = elapsed; },
      [&](std::int32_t status) { return status == wanted; }, finished);
  if (code != kExitSuccess) return code;
  json object{{"command", "wait"}, {"type", type}, {"status", PresenceName(finished ? wanted : gone ? ZR_STATUS_PRESENT : ZR_STATUS_ABSENT)}};
  const Watched watched = WatchedFor(type);  // a PC/SC reader's card, or a device (watch_subject.h)
  object["watching"] = WatchedName(watched);
  if (finished) {
    if (out.json) {
      object["code"] = wanted;
      object["seconds"] = reachedAfter;
      Emit(object);
    } else {
      std::printf("%s: %s\n", type.c_str(), StateText(type, wanted).c_str());
    }
    return kExitSuccess;
  }
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", seconds);
  const std::string what = watched == Watched::kCard
                               ? (gone ? ": the card is still in the reader" : ": no card came")
                               : (gone ? " is still present" : " did not appear");
  return ReportFailure(out, object, type + what + " within " + limit + " s", kExitNoReader);
}

int RunMonitor(const Output& out, const std::string& type, double seconds) {
  bool finished = false;
  std::int32_t before = -1;
  return Watch(
      out, "monitor", type, seconds,
      [&](std::int32_t status, double elapsed) {
        EmitWatched(out.json, "monitor", type, before, status, elapsed);
        before = status;
      },
      [](std::int32_t) { return false; }, finished);
}

int RunReset(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset", options, session)) return code;
  const Exchange answer = session.ResetCard();
  const Verdict verdict = JudgeResetResult(answer.result, session.IsSoftCard());
  if (out.json) {
    json object = ResultObject("reset", options);
    AddVerdict(object, answer, verdict);
    if (verdict.outcome != Outcome::kNotDelivered) object["atr"] = FormatHex(answer.data);
    if (out.explainAtr && verdict.outcome != Outcome::kNotDelivered) AddExplanation(object["explained"], answer.data);
    Emit(object);
  } else {
    if (verdict.outcome != Outcome::kNotDelivered) PrintData(out, "atr", answer.data);
    if (out.explainAtr && verdict.outcome != Outcome::kNotDelivered) PrintExplanation(answer.data);
    std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
  }
  return CloseAndFinish(session, ExitFor(verdict.outcome));
}

int RunResetReader(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset-reader", options, session)) return code;
  const Exchange answer = session.ResetReader();
  Verdict verdict = JudgeCommandResult(answer.result);
  if (verdict.outcome == Outcome::kCardStatus) {
    // The reader's own answer, not a card's.
    verdict.meaning = "the reader answered this status word";
  }
  if (out.json) {
    json object = ResultObject("reset-reader", options);
    AddVerdict(object, answer, verdict);
    Emit(object);
  } else {
    std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
  }
  return CloseAndFinish(session, ExitFor(verdict.outcome));
}

int RunSend(const Output& out, const SessionOptions& options, const std::vector<std::string>& apduTexts,
            bool keepGoing) {
  // Every APDU is read before the reader opens: bad input sends nothing.
  std::vector<Bytes> apdus;
  for (std::size_t i = 0; i < apduTexts.size(); ++i) {
    Bytes apdu;
    std::string error;
    if (!ParseApdu(apduTexts[i], apdu, error)) {
      // Bytes given as separate arguments are separate APDUs: say so.
      const bool split = apduTexts.size() > 1 && apduTexts[i].size() <= 2;
      return ReportUsageError(out, "APDU " + std::to_string(i + 1) + ": " + error +
                              (split ? " (quote an APDU with spaces: \"00 A4 04 00 00\")" : ""));
    }
    apdus.push_back(std::move(apdu));
  }
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "send", options, session)) return code;
  int code = kExitSuccess;
  for (std::size_t i = 0; i < apdus.size(); ++i) {
    const Exchange answer = session.Transmit(apdus[i]);
    const Verdict verdict = JudgeCommandResult(answer.result);
    if (out.json) {
      json object = ResultObject("send", options);
      object["apdu"] = FormatHex(apdus[i]);
      if (verdict.outcome != Outcome::kNotDelivered) object["data"] = FormatHex(answer.data);
      AddVerdict(object, answer, verdict);
      Emit(object);
    } else {
      if (apdus.size() > 1) std::printf("apdu   %s\n", FormatHex(apdus[i]).c_str());
      if (!answer.data.empty()) PrintData(out, "data", answer.data);
      std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
    }
    // The worst outcome counts: a failed exchange over a status word over success.
    code = std::max(code, ExitFor(verdict.outcome));
    const bool stop = verdict.outcome == Outcome::kNotDelivered ||
                      (verdict.outcome == Outcome::kCardStatus && !keepGoing);
    if (stop && i + 1 < apdus.size()) {
      std::cerr << "zelvar: stopped; " << apdus.size() - i - 1 << " APDU(s) not sent" << std::endl;
      break;
    }
  }
  return CloseAndFinish(session, code);
}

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
  source.file.open(file, std::ios::binary);
  if (!source.file) {
    error = "cannot read the script " + file;
    return false;
  }
  source.fromFile = std::filesystem::is_regular_file(status);
  source.in = &source.file;
  return true;
}

// Reads a whole file script once to check it; the number of commands.
bool CheckScript(ScriptSource& source, std::size_t& commands, std::string& error) {
  ScriptReader reader(*source.in);
  ScriptLine line;
  commands = 0;
  for (;;) {
    switch (reader.Next(line, error)) {
      case ScriptReader::kEnd:
        source.file.clear();
        source.file.seekg(0);
        return static_cast<bool>(source.file);
      case ScriptReader::kError:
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
    std::fflush(stdout);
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
              bool keepGoing) {
  ScriptSource source;
  std::string error;
  if (!OpenScript(file, source, error)) return ReportUsageError(out, error);
  std::size_t commands = 0;
  if (source.fromFile) {
    if (!CheckScript(source, commands, error)) return ReportUsageError(out, source.name + ": " + error);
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
  ScriptReader reader(source.terminal ? prompt.Stream() : *source.in);
  ScriptTally tally;
  ScriptLine line;
  bool inputError = false;
  for (;;) {
    const ScriptReader::Result read = reader.Next(line, error, source.terminal && !prompt.Edits() ? Prompt : nullptr);
    if (read == ScriptReader::kEnd) break;
    if (read == ScriptReader::kError) {
      if (source.terminal) {
        std::cerr << "zelvar: " << error << " (not sent; type it again)" << std::endl;
        continue;
      }
      // A stream cannot be checked ahead: the script stops at its bad line.
      ReportUsageError(out, source.name + ": " + error + "; stopped, " + std::to_string(tally.sent) +
                                " command(s) sent before it");
      inputError = true;
      break;
    }
    if (!RunScriptLine(out, options, session, line, keepGoing, tally)) break;
  }
  if (source.terminal) std::fputs("\n", stderr);
  if (tally.sent == 0 && !inputError && !source.fromFile) {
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
    std::printf("\n");
  }
  const int code = inputError       ? kExitUsage
                   : tally.failed   ? kExitExchangeFailed
                   : tally.unexpected != 0 ? kExitStatusWord
                                           : kExitSuccess;
  return CloseAndFinish(session, code);
}

int RunDes(const Output& out, const std::string& operation, const std::string& keyText,
           const std::string& blockText) {
  Bytes key;
  Bytes block;
  std::string error;
  if (!ParseHex(keyText, key, error)) return ReportUsageError(out, "key: " + error);
  if (key.size() != 8) {
    return ReportUsageError(out, "key: " + std::to_string(key.size() * 2) +
                            " hex digits; a DES key has 16");
  }
  if (!ParseHex(blockText, block, error)) return ReportUsageError(out, "block: " + error);
  if (block.size() != 8) {
    return ReportUsageError(out, "block: " + std::to_string(block.size() * 2) +
                            " hex digits; a DES block has 16");
  }
  std::uint8_t output[8] = {};
  if (operation == "encrypt") {
    DesEncrypt(output, block.data(), key.data());
  } else {
    DesDecrypt(output, block.data(), key.data());
  }
  const std::string result = FormatHex(output, sizeof output);
  if (out.json) {
    Emit({{"command", "des"}, {"operation", operation}, {"key", FormatHex(key)},
          {"input", FormatHex(block)}, {"output", result}});
  } else {
    std::printf("%s\n", result.c_str());
  }
  return kExitSuccess;
}

}  // namespace zelvar::cli

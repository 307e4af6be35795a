// The commands that look for devices without opening them: list, status,
// wait and monitor.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "command_output.h"
#include "device_paths.h"
#include "diagnose.h"
#include "run_state.h"
#include "reader_types.h"
#include "system.h"
#include "watch_subject.h"
#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

// The presence of the device that `type` picks: the library's status; for a
// serial port, whose reader type cannot tell, absent when the tool sees that
// its device name does not exist. `viaName` says the tool decided.
std::int32_t Presence(const std::string& type, std::int32_t& result, bool& viaName) {
  std::int32_t status = ZR_STATUS_UNKNOWN;
  viaName = false;
  result = GetReaderStatus(type.c_str(), &status);
  if (result == ZR_OK && status == ZR_STATUS_UNKNOWN && TypeOf(type).kind == TypeKind::kSerial &&
      DeviceNameExists(type) == 0) {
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

// The software cards of the current directory: the files Quendaris<suffix>,
// each a card file or not (`problem` says why not).
struct FoundCard {
  std::string file;
  std::string problem;  // "" for a card file
};
std::vector<FoundCard> SoftCards() {
  constexpr char kPrefix[] = "Quendaris";
  std::vector<FoundCard> cards;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0 || name.size() == sizeof kPrefix - 1) continue;
    FoundCard card{name, ""};
    if (CheckCardFile(name, card.problem) == CardFile::kValid) card.problem.clear();
    cards.push_back(card);
  }
  std::sort(cards.begin(), cards.end(),
            [](const FoundCard& a, const FoundCard& b) { return a.file < b.file; });
  return cards;
}

// A reader name's hint, to follow a message ("" for none).
std::string HintSuffix(const std::string& type) {
  const std::string hint = CaseHint(type);
  return hint.empty() ? "" : "; " + hint;
}

// Counts and lists the devices of one type through the library. Returns the
// exit code; `quiet` skips types that cannot count (the listing of all).
int ListOfType(const Output& out, const std::string& type, const char* kind, bool quiet) {
  json object{{"command", "list"}, {"type", type}};
  if (kind != nullptr) object["kind"] = kind;
  std::int32_t count = 0;
  const std::int32_t counted = EnumReaders(type.c_str(), &count);
  if (counted == ZR_NO_ANSWER) {
    if (quiet) return kExitSuccess;
    return ReportFailure(out, object,
                         type + ": this reader type cannot count its devices" + HintSuffix(type),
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

// A list the tool found itself (serial ports, card files): the paths, the
// reader names that open them, and the files that are no card files.
void ListFound(const Output& out, const char* kind, const char* key, const char* title,
               const std::vector<std::string>& paths, const std::vector<std::string>& names,
               const std::vector<FoundCard>& unusable = {}) {
  if (out.json) {
    json object{{"command", "list"}, {"kind", kind}, {"type", key}, {"count", paths.size()},
                {"paths", paths}, {"names", names}};
    if (!unusable.empty()) {
      object["unusable"] = json::array();
      for (const FoundCard& card : unusable) {
        object["unusable"].push_back({{"path", card.file}, {"problem", card.problem}});
      }
    }
    Emit(object);
    return;
  }
  std::printf("%s: %zu\n", title, paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == names[i]) {
      std::printf("  %s\n", paths[i].c_str());
    } else {
      std::printf("  %-24s %s\n", names[i].c_str(), paths[i].c_str());
    }
  }
  for (const FoundCard& card : unusable) std::printf("  (%s)\n", card.problem.c_str());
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
        std::vector<std::string> files;
        std::vector<std::string> names;
        std::vector<FoundCard> unusable;
        for (const FoundCard& card : SoftCards()) {
          if (!card.problem.empty()) {
            unusable.push_back(card);
            continue;
          }
          files.push_back(card.file);
          names.push_back(type->key + card.file.substr(9));
        }
        ListFound(out, "soft-card", type->key, "software cards in the current directory", files,
                  names, unusable);
        break;
      }
      case TypeKind::kSerial: {
        const std::vector<std::string> ports = SerialPorts();
        ListFound(out, "serial", type->key, "serial ports", ports, ports);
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
  // A software card's file that is there but is no card file: the library
  // calls it present, and will not open it.
  std::string problem;
  const bool unusable = status == ZR_STATUS_PRESENT && TypeOf(type).kind == TypeKind::kSoftCard &&
                        CheckCardFile(CardFileName(type, std::nullopt), problem) == CardFile::kInvalid;
  const std::string hint = CaseHint(type);
  const char* text = unusable ? "unusable" : PresenceName(status);
  if (out.json) {
    object["status"] = text;
    object["code"] = status;
    if (unusable) object["problem"] = problem;
    if (!hint.empty()) object["hint"] = hint;
    Emit(object);
  } else {
    std::printf("%s: %s", type.c_str(), text);
#ifdef _WIN32
    if (viaName) std::printf(" (no such port)");
#else
    if (viaName) std::printf(" (no such path)");
#endif
    if (unusable) std::printf(" (%s)", problem.c_str());
    if (!hint.empty()) std::printf("; %s", hint.c_str());
    if (status == ZR_STATUS_UNKNOWN) std::printf(" (this reader type does not report presence)");
    std::printf("\n");
  }
  return status == ZR_STATUS_ABSENT || unusable ? kExitNoReader : kExitSuccess;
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
  // A key in the wrong case would be watched as a serial port that never comes.
  const std::string hint = CaseHint(type);
  if (!hint.empty()) {
    return ReportFailure(out, object,
                         "\"" + type + "\" is taken as a serial port name, and there is no such port; " +
                             hint,
                         kExitUsage);
  }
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
    if (ShouldStop()) return kExitSuccess;  // FinishProcess gives the code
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
  if (!finished && ShouldStop()) return kExitNoReader;  // FinishProcess gives the code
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

}  // namespace zelvar::cli

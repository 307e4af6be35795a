#include "watch_subject.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "command_output.h"
#include "run_state.h"
#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

constexpr char kPcscKey[] = "PCSC";

// Whether the PC/SC reader that `type` picks is there: the library picks by
// the name's last character, an index digit (0, no digit or another
// character: the first reader).
bool PcscReaderThere(const std::string& type) {
  std::int32_t count = 0;
  if (EnumReaders(kPcscKey, &count) != ZR_OK) return false;
  const char last = type.size() > sizeof kPcscKey - 1 ? type.back() : '0';
  const int index = last >= '1' && last <= '9' ? last - '0' : 1;
  return count >= index;
}

}  // namespace

Watched WatchedFor(const std::string& type) {
  return type.rfind(kPcscKey, 0) == 0 ? Watched::kCard : Watched::kDevice;
}

const char* WatchedName(Watched watched) { return watched == Watched::kCard ? "card" : "device"; }

std::string StateText(const std::string& type, std::int32_t status) {
  if (WatchedFor(type) == Watched::kCard) {
    if (status == ZR_STATUS_PRESENT) return "card present";
    return PcscReaderThere(type) ? "no card" : "no reader";
  }
  return status == ZR_STATUS_PRESENT ? "device present" : "device absent";
}

const char* ChangeName(Watched watched, std::int32_t before, std::int32_t status) {
  if (before < 0 || before == status) return "";
  const bool came = status == ZR_STATUS_PRESENT;
  if (watched == Watched::kCard) return came ? "inserted" : "removed";
  return came ? "connected" : "disconnected";
}

void EmitWatched(bool asJson, const char* command, const std::string& type, std::int32_t before,
                 std::int32_t status, double elapsed) {
  const Watched watched = WatchedFor(type);
  const std::string change = ChangeName(watched, before, status);
  if (asJson) {
    nlohmann::json object{{"command", command},
                          {"type", type},
                          {"watching", WatchedName(watched)},
                          {"status", status == ZR_STATUS_PRESENT ? "present" : "absent"},
                          {"code", status},
                          {"seconds", elapsed},
                          {"event", change.empty() ? nlohmann::json(nullptr) : nlohmann::json(change)}};
    if (watched == Watched::kCard) object["reader"] = PcscReaderThere(type);
    Emit(object);
    return;
  }
  std::string text;
  if (change.empty()) {
    text = StateText(type, status) +
           (watched == Watched::kCard
                ? " (PC/SC tells the card's insertion and removal)"
                : " (this reader type tells whether its device is there, not a card)");
  } else {
    text = std::string(WatchedName(watched)) + " " + change;
    if (watched == Watched::kCard && status != ZR_STATUS_PRESENT && !PcscReaderThere(type)) {
      text += " (the reader is gone)";
    }
  }
  std::printf("%8.1f s  %s: %s\n", elapsed, type.c_str(), text.c_str());
  OutputWorks();  // flushes, and notes a failed write at once
}

}  // namespace zelvar::cli

// What `monitor` and `wait` watch for a reader type, and how they tell it.
// A PC/SC reader's service tells whether a card is in it, so for a PCSC
// name they follow the card: inserted, removed (and whether the reader is
// there at all). Every other type tells at most whether its device is there
// (a HID reader or token, the token's driver, a card file, a serial port's
// device name): they follow the device: connected, disconnected.
#ifndef ZELVAR_TOOLS_ZELVAR_WATCH_SUBJECT_H
#define ZELVAR_TOOLS_ZELVAR_WATCH_SUBJECT_H

#include <cstdint>
#include <string>

namespace zelvar::cli {

enum class Watched { kDevice, kCard };

Watched WatchedFor(const std::string& type);
const char* WatchedName(Watched watched);  // "device", "card"

// The state as a line says it: "card present", "no card", "no reader",
// "device present", "device absent".
std::string StateText(const std::string& type, std::int32_t status);

// The change from `before` (-1: none, the first look) to `status`:
// "inserted", "removed", "connected", "disconnected"; "" for the first look.
const char* ChangeName(Watched watched, std::int32_t before, std::int32_t status);

// One line of monitor (the first look and each change) on standard output.
// JSON: command, type, watching ("card", "device"), status ("present",
// "absent"), code, seconds, event (null for the first look), and for a card
// reader (whether the PC/SC reader itself is there).
void EmitWatched(bool asJson, const char* command, const std::string& type, std::int32_t before,
                 std::int32_t status, double elapsed);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_WATCH_SUBJECT_H

/*
 * Holds the fixed table of reader types and finds the entry for a type name. Both lookups walk the
 * table from the top and take the first key that starts the name, so the order of the entries
 * decides. The serial entry at the end takes the names that no key starts.
 */
#include "reader_types.h"

#include <iterator>

namespace zelvar::cli {
namespace {

// In the order in which the library tries the keys.
constexpr TypeInfo kTypes[] = {
    {"QHV", "QHV<n>", "the USB token behind its own kernel driver; n = 1 is the first token",
     "a token number", TypeKind::kToken},
    {"DORVANIK", "DORVANIK<d>", "USB HID reader, vendor 1A56 product DD02", "a HID device path",
     TypeKind::kHid},
    {"MZR", "MZR<d>", "USB HID reader, vendor 1A56 product EE02 (the devices of KR450M)",
     "a HID device path", TypeKind::kHid},
    {"KR450M", "KR450M<d>", "USB HID reader, vendor 1A56 product EE02", "a HID device path",
     TypeKind::kHid},
    {"KR450", "KR450<d>", "USB HID token, vendor 1A56 product EE01", "a HID device path",
     TypeKind::kHid},
    {"PALIMOR", "PALIMOR<n>",
     "the software card in the file Quendaris<n> of the current directory (no commands)",
     "the suffix of the card file name", TypeKind::kSoftCard},
    {"TX830", "TX830<d>", "USB HID reader, vendor 1A56 product DD04", "a HID device path",
     TypeKind::kHid},
    {"PCSC", "PCSC<d>", "a reader of the system's PC/SC service (pcscd, or Windows' own)",
     "a PC/SC reader's full name", TypeKind::kOther},
    {"", "any other name", "a reader on the serial port of that name (COM1, /dev/ttyUSB0), 9600 8N1",
     "a serial port name", TypeKind::kSerial},
};

// Covers ASCII letters only and does not depend on the locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWith(const std::string& text, const char* key, bool ignoreCase) {
  std::size_t i = 0;
  for (; key[i] != '\0'; ++i) {
    // A name shorter than the key cannot match: "KR45" does not start with KR450.
    if (i >= text.size()) return false;
    if (ignoreCase ? Upper(text[i]) != Upper(key[i]) : text[i] != key[i]) return false;
  }
  return true;
}

}  // namespace

const TypeInfo* TypesBegin() { return std::begin(kTypes); }
const TypeInfo* TypesEnd() { return std::end(kTypes); }

const TypeInfo& TypeOf(const std::string& typeName) {
  for (const TypeInfo& type : kTypes) {
    // KR450M has to stand before KR450 in the table: "KR450M1" starts with both keys and would
    // otherwise get the wrong entry. The serial entry is matched by its kind, whatever the name.
    if (type.kind == TypeKind::kSerial || StartsWith(typeName, type.key, false)) return type;
  }
  return kTypes[std::size(kTypes) - 1];
}

const TypeInfo* KeyInOtherCase(const std::string& typeName) {
  // A name that already matches a key as written needs no hint. "kr4501" falls through to the
  // serial entry and is then found as KR450 below.
  if (TypeOf(typeName).kind != TypeKind::kSerial) return nullptr;
  for (const TypeInfo& type : kTypes) {
    if (type.kind != TypeKind::kSerial && StartsWith(typeName, type.key, true)) return &type;
  }
  return nullptr;
}

}  // namespace zelvar::cli

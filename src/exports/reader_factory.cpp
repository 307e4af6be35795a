#include "exports/reader_factory.h"

#include <new>

#include "transports/driver_token/driver_token_reader.h"
#include "transports/hid/hid_reader.h"
#include "transports/pcsc/pcsc_reader.h"
#include "transports/serial/serial_reader.h"
#include "transports/soft_card/soft_card_reader.h"

namespace zelvar {
namespace {

Reader* MakeDriverToken(const char*) { return new (std::nothrow) DriverTokenReader(); }
Reader* MakeSoftCard(const char*) { return new (std::nothrow) SoftCardReader(); }
Reader* MakePcsc(const char*) { return new (std::nothrow) PcscReader(); }
Reader* MakeHidModel(const char* key) {
  const HidModel* model = FindHidModel(key);
  return model != nullptr ? new (std::nothrow) HidModelReader(*model) : nullptr;
}

struct KeyEntry {
  const char* key;
  Reader* (*make)(const char* key);
};

constexpr KeyEntry kKeys[] = {
    {"QHV", MakeDriverToken},  {"DORVANIK", MakeHidModel}, {"MZR", MakeHidModel},
    {"KR450M", MakeHidModel},  {"KR450", MakeHidModel},    {"PALIMOR", MakeSoftCard},
    {"TX830", MakeHidModel},
    // Shares no prefix with a key above, so it takes no name from them; only
    // names beginning with PCSC, serial port names before, move to it.
    {kPcscTypeKey, MakePcsc},
};

// Compares byte after byte and stops at the first difference, so no byte after
// the type name's terminator is read.
bool StartsWith(const char* name, const char* key) {
  for (; *key != '\0'; ++name, ++key) {
    if (*name != *key) return false;
  }
  return true;
}

}  // namespace

Reader* CreateReader(const char* typeName) {
  if (typeName == nullptr || typeName[0] == '\0') return nullptr;
  for (const KeyEntry& entry : kKeys) {
    if (StartsWith(typeName, entry.key)) return entry.make(entry.key);
  }
  return new (std::nothrow) SerialReader();
}

}  // namespace zelvar

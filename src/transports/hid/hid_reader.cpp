#include "transports/hid/hid_reader.h"

#include <cstring>

#include "platform/platform.h"

namespace zelvar {
namespace {

constexpr std::uint16_t kVendorId = 0x1A56;

constexpr HidModel kModels[] = {
    {"KR450", kVendorId, 0xEE01},  {"KR450M", kVendorId, 0xEE02}, {"MZR", kVendorId, 0xEE02},
    {"TX830", kVendorId, 0xDD04},  {"DORVANIK", kVendorId, 0xDD02},
};

constexpr std::int32_t kDiscoveryFailed = ZR_E_DISCOVERY;

}  // namespace

const HidModel* FindHidModel(const char* typeKey) {
  if (typeKey == nullptr) return nullptr;
  for (const HidModel& model : kModels) {
    if (std::strcmp(model.typeKey, typeKey) == 0) return &model;
  }
  return nullptr;
}

std::int32_t HidReader::EnumDevices(std::int32_t*) { return kDiscoveryFailed; }

std::int32_t HidReader::QueryStatus(const char*, std::int32_t* status) {
  if (status == nullptr) return ZR_E_LIST_ARGUMENT;
  *status = ZR_STATUS_UNKNOWN;
  return 0;
}

std::int32_t HidReader::Close() {
  return platform::Active().CloseHandle(Handle()) ? 0 : -1;
}

ReaderHandle HidReader::Open(const char*) { return 0; }

std::int32_t HidReader::ListDevicePaths(char*, std::uint32_t*, std::int32_t*) {
  return kDiscoveryFailed;
}

ReaderHandle HidReader::OpenPath(const char*) { return 0; }

}  // namespace zelvar

#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <utility>

namespace zelvar::sim {
namespace {

// Error values the simulated system reports.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorModNotFound = 126;
constexpr std::uint32_t kErrorNotSupported = 50;

}  // namespace

std::size_t SimPlatform::CountCalls(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.compare(0, name.size(), name) == 0 && (c.size() == name.size() || c[name.size()] == ' ');
  }));
}

platform::Handle SimPlatform::CreateFileA(const char* name, std::uint32_t access,
                                          std::uint32_t shareMode, std::uint32_t creation,
                                          std::uint32_t flagsAndAttributes) {
  Log("CreateFileA " + std::string(name != nullptr ? name : "(null)") + " " +
      std::to_string(access) + " " + std::to_string(shareMode) + " " + std::to_string(creation) +
      " " + std::to_string(flagsAndAttributes));
  Fail(kErrorFileNotFound);
  return platform::kInvalidHandle;
}

bool SimPlatform::ReadFile(platform::Handle handle, void*, std::uint32_t toRead, std::uint32_t*) {
  Log("ReadFile " + std::to_string(handle) + " " + std::to_string(toRead));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::WriteFile(platform::Handle handle, const void*, std::uint32_t toWrite,
                            std::uint32_t*) {
  Log("WriteFile " + std::to_string(handle) + " " + std::to_string(toWrite));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::CloseHandle(platform::Handle handle) {
  Log("CloseHandle " + std::to_string(handle));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::GetCommState(platform::Handle handle, platform::CommState*) {
  Log("GetCommState " + std::to_string(handle));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::BuildCommDCBA(const char* mode, platform::CommState*) {
  Log("BuildCommDCBA " + std::string(mode != nullptr ? mode : "(null)"));
  return Fail(kErrorNotSupported);
}

bool SimPlatform::SetCommState(platform::Handle handle, const platform::CommState*) {
  Log("SetCommState " + std::to_string(handle));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::ClearCommError(platform::Handle handle, std::uint32_t*, platform::CommStatus*) {
  Log("ClearCommError " + std::to_string(handle));
  return Fail(kErrorInvalidHandle);
}

std::uint32_t SimPlatform::GetTickCount() { return now_; }

void SimPlatform::Sleep(std::uint32_t milliseconds) {
  Log("Sleep " + std::to_string(milliseconds));
  now_ += milliseconds;
}

bool SimPlatform::DeviceIoControl(platform::Handle handle, std::uint32_t code, const void*,
                                  std::uint32_t inSize, void*, std::uint32_t outSize,
                                  std::uint32_t*) {
  Log("DeviceIoControl " + std::to_string(handle) + " " + std::to_string(code) + " " +
      std::to_string(inSize) + " " + std::to_string(outSize));
  return Fail(kErrorInvalidHandle);
}

platform::Module SimPlatform::LoadLibraryA(const char* name) {
  Log("LoadLibraryA " + std::string(name != nullptr ? name : "(null)"));
  Fail(kErrorModNotFound);
  return 0;
}

platform::ProcAddress SimPlatform::GetProcAddress(platform::Module, const char* name) {
  Log("GetProcAddress " + std::string(name != nullptr ? name : "(null)"));
  return 0;
}

bool SimPlatform::FreeLibrary(platform::Module) {
  Log("FreeLibrary");
  return Fail(kErrorInvalidHandle);
}

void SimPlatform::HidD_GetHidGuid(platform::ProcAddress, platform::Guid*) {
  Log("HidD_GetHidGuid");
}

bool SimPlatform::HidD_GetAttributes(platform::ProcAddress, platform::Handle device,
                                     platform::HidAttributes*) {
  Log("HidD_GetAttributes " + std::to_string(device));
  return false;
}

bool SimPlatform::HidD_GetPreparsedData(platform::ProcAddress, platform::Handle device,
                                        platform::PreparsedData*) {
  Log("HidD_GetPreparsedData " + std::to_string(device));
  return false;
}

std::int32_t SimPlatform::HidP_GetCaps(platform::ProcAddress, platform::PreparsedData,
                                       platform::HidCaps*) {
  Log("HidP_GetCaps");
  return -1;
}

bool SimPlatform::HidD_FreePreparsedData(platform::ProcAddress, platform::PreparsedData) {
  Log("HidD_FreePreparsedData");
  return false;
}

platform::DevInfoSet SimPlatform::SetupDiGetClassDevsA(const platform::Guid*, std::uint32_t flags) {
  Log("SetupDiGetClassDevsA " + std::to_string(flags));
  Fail(kErrorNotSupported);
  return platform::kInvalidDevInfoSet;
}

bool SimPlatform::SetupDiEnumDeviceInterfaces(platform::DevInfoSet, const platform::Guid*,
                                              std::uint32_t index, platform::DeviceInterfaceData*) {
  Log("SetupDiEnumDeviceInterfaces " + std::to_string(index));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::SetupDiGetDeviceInterfaceDetailA(platform::DevInfoSet,
                                                   platform::DeviceInterfaceData*,
                                                   platform::DeviceInterfaceDetail*,
                                                   std::uint32_t detailSize, std::uint32_t*) {
  Log("SetupDiGetDeviceInterfaceDetailA " + std::to_string(detailSize));
  return Fail(kErrorInvalidHandle);
}

bool SimPlatform::SetupDiDestroyDeviceInfoList(platform::DevInfoSet) {
  Log("SetupDiDestroyDeviceInfoList");
  return Fail(kErrorInvalidHandle);
}

platform::File* SimPlatform::FileOpenForReading(const char* name) {
  Log("FileOpenForReading " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileOpenForReading(name);
}

bool SimPlatform::FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) {
  return platform::Native().FileSeek(file, offset, origin);
}

long SimPlatform::FileTell(platform::File* file) { return platform::Native().FileTell(file); }

std::size_t SimPlatform::FileRead(platform::File* file, void* buffer, std::size_t size) {
  return platform::Native().FileRead(file, buffer, size);
}

void SimPlatform::FileClose(platform::File* file) {
  Log("FileClose");
  platform::Native().FileClose(file);
}

bool SimPlatform::FileExists(const char* name) {
  Log("FileExists " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileExists(name);
}

}  // namespace zelvar::sim

// The simulated HID world: the HID library loaded at run time, the SetupAPI
// walk over the present HID interfaces, and HID devices that move blocks in
// reports. Attach it to a SimPlatform with AttachHid.
//
// Report framing as the devices see it (O = output, I = input report length,
// both counting the report ID byte):
//
//   output report: [00][O - 1 bytes of the CommandBlock, the last one padded]
//   input report:  [ID][I - 1 bytes of the ResponseBlock, the last one padded]
//
// A device reassembles each CommandBlock [DAD][00][LEN][cmd] from the output
// reports, hands it to its DeviceModel and queues the ResponseBlock [LEN][data
// SW1 SW2] cut into as many input reports as it needs. A ReadFile with no
// report queued fails (a real device would block for ever) and is counted, so
// a test sees every read the library made too many.
//
// Faults on demand: the library absent or one entry point missing; the
// class-devices call failing; enumeration failing at member k with any
// error; the detail call failing at member k or reporting a chosen size; a
// device refusing the open, GetPreparsedData, GetCaps or FreePreparsedData;
// the k-th ReadFile or WriteFile on a device failing. Opens are recorded with
// their access, share mode, creation and flags, and share modes are enforced
// as the system does.
#ifndef ZELVAR_PLATFORM_SIM_SIM_HID_H
#define ZELVAR_PLATFORM_SIM_SIM_HID_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/device_model.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::sim {

// The HID interface class GUID {4D1E55B2-F16F-11CF-88CB-001111000030}.
inline constexpr platform::Guid kHidClassGuid = {
    0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The device side of blocks in HID reports, shared by every simulated HID
// device: gathers the block bytes of output reports (each report less its ID
// byte) until a CommandBlock [DAD][00][LEN][cmd] is whole.
class CommandBlockAssembler {
 public:
  // True when these bytes complete a block, which *block then holds; the rest
  // of the report is padding and is dropped.
  bool Add(const std::uint8_t* bytes, std::size_t n, Bytes* block);

 private:
  Bytes assembling_;
};

// A ResponseBlock cut into input report payloads of `payload` bytes, the last
// one shorter when the block ends inside it (nothing when payload is 0).
std::vector<Bytes> CutIntoPayloads(const Bytes& response, std::size_t payload);

// One CreateFileA on a HID device path, as asked.
using HidOpenRecord = OpenRecord;

// One present HID interface and the device behind it.
class SimHidDevice {
 public:
  explicit SimHidDevice(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Both lengths count the report ID byte; 8 and 8 unless set.
  SimHidDevice& SetReportLengths(std::uint16_t input, std::uint16_t output);
  std::uint16_t InputLength() const { return inputLength_; }
  std::uint16_t OutputLength() const { return outputLength_; }
  // The IDs HidD_GetAttributes reports.
  SimHidDevice& SetIds(std::uint16_t vendorId, std::uint16_t productId);
  // The report ID at the head of every input report and the byte that pads
  // the last one (0x00 and 0xEE unless set).
  SimHidDevice& SetInputReportId(std::uint8_t id);
  SimHidDevice& SetInputPadding(std::uint8_t padding);

  DeviceModel& Model() { return model_; }

  // Faults on demand.
  SimHidDevice& FailOpen(std::uint32_t error = kErrorAccessDenied);
  SimHidDevice& FailGetPreparsedData(bool fail = true);
  SimHidDevice& FailGetCaps(bool fail = true);
  SimHidDevice& FailFreePreparsedData(bool fail = true);
  // The k-th ReadFile or WriteFile on the device (counted from 1 over the
  // device's life) fails with ERROR_GEN_FAILURE; 0 clears the fault.
  SimHidDevice& FailReadAt(std::uint32_t k);
  SimHidDevice& FailWriteAt(std::uint32_t k);
  // The k-th WriteFile succeeds but takes one byte less than the report, which
  // the device then drops; 0 clears the fault.
  SimHidDevice& ShortWriteAt(std::uint32_t k);
  // The k-th ReadFile hands over its report less the last byte (a count of
  // I - 1); 0 clears the fault.
  SimHidDevice& ShortReadAt(std::uint32_t k);

  // Puts raw input reports in the queue, each as given (no framing).
  void QueueInputReport(Bytes report) { input_.push_back(std::move(report)); }

  // What happened.
  const std::vector<Bytes>& OutputReports() const { return outputs_; }
  const std::vector<Bytes>& InputReportsRead() const { return inputsRead_; }
  std::size_t PendingInputReports() const { return input_.size(); }
  // ReadFile calls that found no report queued (a hang on a real device).
  std::size_t ReadsWithNothingPending() const { return emptyReads_; }
  std::uint32_t OpenHandles() const { return openHandles_; }
  void ClearTraffic();

 private:
  friend class SimHidWorld;
  bool Read(std::uint8_t* buffer, std::uint32_t toRead, std::uint32_t* read, std::uint32_t* error);
  bool Write(const std::uint8_t* buffer, std::uint32_t toWrite, std::uint32_t* written,
             std::uint32_t* error);
  // Queues the ResponseBlock cut into input reports.
  void QueueResponse(const Bytes& response);

  std::string path_;
  std::uint16_t inputLength_ = 8;
  std::uint16_t outputLength_ = 8;
  std::uint16_t vendorId_ = 0;
  std::uint16_t productId_ = 0;
  std::uint8_t reportId_ = 0x00;
  std::uint8_t padding_ = 0xEE;
  DeviceModel model_;

  std::uint32_t failOpen_ = 0;
  bool failPreparsed_ = false;
  bool failCaps_ = false;
  bool failFree_ = false;
  std::uint32_t failReadAt_ = 0;
  std::uint32_t failWriteAt_ = 0;
  std::uint32_t shortWriteAt_ = 0;
  std::uint32_t shortReadAt_ = 0;
  std::uint32_t reads_ = 0;
  std::uint32_t writes_ = 0;

  CommandBlockAssembler assembler_;
  std::deque<Bytes> input_;
  std::vector<Bytes> outputs_;
  std::vector<Bytes> inputsRead_;
  std::size_t emptyReads_ = 0;
  std::uint32_t openHandles_ = 0;
};

class SimHidWorld : public SimFileArea {
 public:
  SimHidWorld() = default;
  SimHidWorld(const SimHidWorld&) = delete;
  SimHidWorld& operator=(const SimHidWorld&) = delete;

  // A Windows-style interface path of a HID device:
  //   \\?\hid#vid_1a56&pid_ee01#7&2a3b4c5d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}
  // with VID_/PID_ and upper-case digits when `capitals` is set.
  static std::string InterfacePath(std::uint16_t vendorId, std::uint16_t productId,
                                   std::uint32_t instance, bool capitals = false);

  // ---- The HID library ------------------------------------------------------
  void SetLibraryPresent(bool present) { libraryPresent_ = present; }
  // The library lacks the entry point `name` (one of the five).
  void RemoveEntryPoint(const std::string& name) { missing_.push_back(name); }
  // LoadLibraryA successes minus FreeLibrary calls.
  std::int32_t LibraryReferences() const { return libraryReferences_; }
  // Calls of an entry point through an address other than the one
  // GetProcAddress gave for it (each such call fails).
  std::size_t WrongEntryCalls() const { return wrongEntryCalls_; }

  // ---- The present interfaces, in member-index order -----------------------
  // Appends an interface with a device behind it (report lengths 8 and 8).
  SimHidDevice& AddDevice(std::string path);
  SimHidDevice& AddDevice(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t instance,
                          bool capitals = false);
  SimHidDevice& Device(std::size_t index) { return *devices_[index]; }
  std::size_t DeviceCount() const { return devices_.size(); }

  // ---- Faults of the walk -----------------------------------------------------
  void FailClassDevs(std::uint32_t error = kErrorInvalidParameter) { failClassDevs_ = error; }
  // SetupDiEnumDeviceInterfaces at member index k fails with `error`.
  void FailEnumAt(std::uint32_t k, std::uint32_t error) {
    failEnumAt_ = static_cast<std::int64_t>(k);
    failEnumError_ = error;
  }
  // SetupDiGetDeviceInterfaceDetailA with a detail block fails at member k.
  void FailDetailAt(std::uint32_t k, std::uint32_t error = kErrorInvalidData) {
    failDetailAt_ = static_cast<std::int64_t>(k);
    failDetailError_ = error;
  }
  // The detail calls at member k report `size` as the required size.
  void ReportDetailSizeAt(std::uint32_t k, std::uint32_t size) {
    sizeAt_ = static_cast<std::int64_t>(k);
    reportedSize_ = size;
  }

  // The size-only detail call at member k leaves `error` as the last error
  // (the system leaves ERROR_INSUFFICIENT_BUFFER).
  void SizeQueryErrorAt(std::uint32_t k, std::uint32_t error) {
    sizeErrorAt_ = static_cast<std::int64_t>(k);
    sizeError_ = error;
  }

  // ---- What happened ----------------------------------------------------------
  const std::vector<HidOpenRecord>& Opens() const { return opens_.Records(); }
  // Device information sets made and not destroyed.
  std::size_t OpenSets() const { return sets_.size(); }
  // Preparsed data handed out and not freed.
  std::size_t OutstandingPreparsedData() const { return preparsed_.size(); }

  // ---- The platform side (called by SimPlatform) -------------------------------
  platform::Module LoadLibrary(const char* name, std::uint32_t* error);
  platform::ProcAddress GetProc(platform::Module module, const char* name, std::uint32_t* error);
  bool Free(platform::Module module, std::uint32_t* error);
  void GetHidGuid(platform::ProcAddress entry, platform::Guid* guid);
  bool GetAttributes(platform::ProcAddress entry, std::int32_t object,
                     platform::HidAttributes* attributes);
  bool GetPreparsedData(platform::ProcAddress entry, std::int32_t object,
                        platform::PreparsedData* data);
  std::int32_t GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                       platform::HidCaps* caps);
  bool FreePreparsedData(platform::ProcAddress entry, platform::PreparsedData data);

  platform::DevInfoSet ClassDevs(const platform::Guid* interfaceClass, std::uint32_t flags,
                                 std::uint32_t* error);
  bool EnumInterfaces(platform::DevInfoSet set, const platform::Guid* interfaceClass,
                      std::uint32_t index, platform::DeviceInterfaceData* data,
                      std::uint32_t* error);
  bool InterfaceDetail(platform::DevInfoSet set, platform::DeviceInterfaceData* data,
                       platform::DeviceInterfaceDetail* detail, std::uint32_t detailSize,
                       std::uint32_t* requiredSize, std::uint32_t* error);
  bool DestroySet(platform::DevInfoSet set, std::uint32_t* error);

  bool Serves(const char* name) const override;
  std::int32_t OpenObject(const char* name, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t creation, std::uint32_t flagsAndAttributes,
                          std::uint32_t* error) override;
  bool ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead, std::uint32_t* read,
                  std::uint32_t* error) override;
  bool WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                   std::uint32_t* written, std::uint32_t* error) override;
  void CloseObject(std::int32_t object) override;

 private:
  struct Set {
    platform::DevInfoSet id;
    std::vector<std::size_t> members;  // device indexes, in member-index order
  };
  struct Preparsed {
    platform::PreparsedData data;
    std::size_t device;
  };

  // The address of entry point `name`, or 0 when the library lacks it.
  platform::ProcAddress EntryAddress(const char* name) const;
  bool CheckEntry(platform::ProcAddress entry, const char* name);
  SimHidDevice* DeviceOf(std::int32_t object);
  Set* FindSet(platform::DevInfoSet set);
  const SimHidDevice* FindPath(const char* name, std::size_t* index) const;

  bool libraryPresent_ = true;
  std::vector<std::string> missing_;
  std::int32_t libraryReferences_ = 0;
  std::size_t wrongEntryCalls_ = 0;

  std::vector<std::unique_ptr<SimHidDevice>> devices_;
  SimDeviceOpens opens_;
  std::vector<Set> sets_;
  platform::DevInfoSet nextSet_ = 0x5E7000;
  std::vector<Preparsed> preparsed_;
  platform::PreparsedData nextPreparsed_ = 0x9A000;

  std::uint32_t failClassDevs_ = 0;
  std::int64_t failEnumAt_ = -1;
  std::uint32_t failEnumError_ = 0;
  std::int64_t failDetailAt_ = -1;
  std::uint32_t failDetailError_ = 0;
  std::int64_t sizeAt_ = -1;
  std::uint32_t reportedSize_ = 0;
  std::int64_t sizeErrorAt_ = -1;
  std::uint32_t sizeError_ = 0;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_SIM_HID_H

// HidReader: readers and tokens on USB as HID devices. The five models differ
// only in the USB vendor and product IDs that pick out their devices.
//
// Report framing (O = OutputReportByteLength, I = InputReportByteLength, both
// counting the report ID byte):
//
//   CommandBlock [DAD][00][LEN][cmd ...] of L bytes, cut into pieces of O - 1:
//     output report: [00][piece of 1 .. O-1 block bytes][00 padding to O bytes]
//     floor(L / (O-1)) full reports, then one with the L mod (O-1) rest; never
//     an empty one.
//
//   ResponseBlock [LEN][data ... SW1 SW2]:
//     input report 1:    [id][LEN][I-2 data bytes]
//     input report 2...: [id][I-1 data bytes]
//     as many reports as hold the LEN data bytes; bytes past LEN in the last
//     report are padding. Where the system tells a report's own length by
//     its ID (a collection with input reports of several lengths, each
//     handed out padded to I), a report carries that length less its ID
//     byte in place of I - 1; else the ID is dropped unexamined.
//
// Discovery: the HID library "Hid.dll" is loaded at run time by each reader
// object; SetupAPI lists the present HID interfaces, and a device belongs to
// the model when its interface path contains "vid_%04x&pid_%04x" (lower-case,
// compared case-sensitively). The last character of a type name picks one of
// those devices: digit d from 1 to 9 the d-th, anything else the first.
#ifndef ZELVAR_TRANSPORTS_HID_HID_READER_H
#define ZELVAR_TRANSPORTS_HID_HID_READER_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/reader.h"

namespace zelvar {

// One HID model: its type key and the IDs its devices carry. The only table of
// model IDs in the library.
struct HidModel {
  const char* typeKey;
  std::uint16_t vendorId;
  std::uint16_t productId;
};

// The model whose type key equals `typeKey` exactly, or null.
const HidModel* FindHidModel(const char* typeKey);

// The whole table: *count models from the one returned (for what is made from
// the table, such as the udev rule and the PC/SC driver's USB bundle).
const HidModel* HidModels(std::size_t* count);

// The abstract intermediate class between Reader and HidReader. It declares no
// operation of its own and holds no state; Close, Open and OpenPath stay
// abstract.
class HidReaderBase : public Reader {
 public:
  ~HidReaderBase() override = default;
};

// Capacity of the path buffer Open and QueryStatus look a device up in: a path
// must be shorter than this (999 characters and its terminator at most).
inline constexpr std::size_t kHidPathBufferSize = 1000;
// Bytes a path counts for in the size ListDevicePaths asks for.
inline constexpr std::uint32_t kHidListBytesPerPath = 260;

class HidReader : public HidReaderBase {
 public:
  // Result codes of the internal operations.
  static constexpr std::int32_t kLibraryMissing = ZR_E_ARGUMENT;            // 10
  static constexpr std::int32_t kEntryPointMissing = ZR_E_HID_ENTRY_POINT;  // 20
  static constexpr std::int32_t kNoRoom = ZR_E_LIST_ARGUMENT;               // 50
  static constexpr std::int32_t kDiscoveryFailed = ZR_E_DISCOVERY;          // 60

  HidReader() = default;
  // Releases the device path list; closes nothing and keeps the library loaded.
  ~HidReader() override;

  // 0 with the number of present devices of the model in *count; 60 when
  // discovery fails (count untouched); 50 for a null count.
  std::int32_t EnumDevices(std::int32_t* count) override;
  // 50 for a null status. Otherwise 0, with the status 100 (a device is
  // present at the name's index), 200 (none is) or 500 (discovery failed, or
  // the device's path is too long to be used: 1000 characters or more).
  std::int32_t QueryStatus(const char* typeName, std::int32_t* status) override;
  // 0 when CloseHandle closed the device, -1 when the system refused. The
  // handle stays as it was.
  std::int32_t Close() override;
  // Opens the device the name's index picks (read and write access, shared
  // for reading only) and reads its report lengths: the handle, or 0.
  ReaderHandle Open(const char* typeName) override;
  // Writes the number of present paths to *count; with none, answers 0 and
  // touches nothing else. Needs max(n * 260, the bytes the paths really take)
  // bytes: with a null buffer or a smaller *bufLen it writes that size to
  // *bufLen and answers 0x6301 (so a path of 260 characters or more asks for
  // its real size). Otherwise copies the paths back to back, each with its
  // terminator, leaves *bufLen and the bytes after the last terminator as they
  // were, and answers 0. 60 when discovery fails, nothing written; 50 for a
  // null bufLen or count.
  std::int32_t ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count) override;
  // Opens the HID device at `path` whatever its IDs (read and write access,
  // shared for reading and writing): the handle, or 0.
  ReaderHandle OpenPath(const char* path) override;

  // One whole CommandBlock out as output reports: 1, or 0 when a report could
  // not be written (those before it stay written) or the device's output
  // reports carry no block byte (O < 2).
  std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override;
  // One ResponseBlock in: on entry *len is the capacity of buf; on success buf
  // holds the LEN answer bytes, *len = LEN, and 1 is answered. 0 when a report
  // cannot be read or comes short of I bytes, or the capacity is below LEN
  // (no further report read); *len is then left as it was.
  std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override;

  // Internal operations, public for tests.
  //
  // 0 with the HID interface class in *guid; 10 when "Hid.dll" cannot be
  // loaded, 20 when one of the five entry points is missing (the library is
  // then released again and a later call starts anew).
  std::int32_t LoadHidLibrary(platform::Guid* guid);
  // Rebuilds the list of the model's present device paths: 0, or 60.
  std::int32_t CollectDevicePaths();
  // Walks the devices and copies the path the name's index picks, with its
  // terminator, into path (capacity bytes); the empty string when the index
  // picks no present device. 0; 50 for a null name or buffer, or when the
  // path does not fit (path then untouched); 60 when discovery fails (path
  // untouched).
  std::int32_t DevicePathForName(const char* typeName, char* path, std::size_t capacity);
  // One output report of O bytes carrying the n-byte piece: 1 or 0 (null
  // piece, n = 0, n > O - 1 for any n up to the largest count, WriteFile
  // failed or took less than the report).
  std::int32_t WriteReport(const std::uint8_t* piece, std::uint32_t n);
  // One input report: its payload (the report at its own length, see above,
  // less its ID byte) into buf, whose capacity *len gives on entry; *len =
  // the payload count on success.
  // 0 for a null argument, a capacity below I - 1, a failed read or a read
  // of any other count than the whole report of I bytes (*len untouched).
  std::int32_t ReadReport(std::uint8_t* buf, std::uint32_t* len);

  std::uint32_t VendorId() const { return vendorId_; }
  std::uint32_t ProductId() const { return productId_; }
  std::uint16_t InputReportLength() const { return inputLength_; }
  std::uint16_t OutputReportLength() const { return outputLength_; }
  std::size_t PathCount() const { return pathCount_; }
  const char* PathAt(std::size_t index) const { return index < pathCount_ ? paths_[index] : nullptr; }

 protected:
  void SetIds(std::uint32_t vendorId, std::uint32_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
  }

 private:
  // Opens `path` with the share mode given and reads the report lengths: the
  // handle, or 0 (a handle already opened is closed again).
  ReaderHandle OpenDevice(const char* path, std::uint32_t shareMode);
  // The walk proper, on a device information set the caller destroys.
  std::int32_t WalkInterfaces(platform::DevInfoSet set, const platform::Guid& guid);
  bool AppendPath(const char* path, std::size_t length);
  void ClearPaths();

  std::uint32_t vendorId_ = 0;
  std::uint32_t productId_ = 0;

  platform::Module library_ = 0;
  platform::ProcAddress getHidGuid_ = 0;
  platform::ProcAddress getAttributes_ = 0;
  platform::ProcAddress getPreparsedData_ = 0;
  platform::ProcAddress getCaps_ = 0;
  platform::ProcAddress freePreparsedData_ = 0;

  // Of the device's capabilities only the two report lengths are kept.
  std::uint16_t inputLength_ = 0;
  std::uint16_t outputLength_ = 0;

  // The matching device paths in discovery order, each allocated on its own.
  char** paths_ = nullptr;
  std::size_t pathCount_ = 0;
  std::size_t pathCapacity_ = 0;
};

// A reader of one model: sets the model's IDs and adds nothing else.
class HidModelReader : public HidReader {
 public:
  explicit HidModelReader(const HidModel& model) { SetIds(model.vendorId, model.productId); }
  ~HidModelReader() override = default;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_HID_HID_READER_H

// HidReader: readers and tokens on USB as HID devices. The five models differ
// only in the USB vendor and product IDs that pick out their devices.
//
// Device discovery and report transfer are filled in with the HID transport;
// until then every device operation answers its failure for a missing device.
#ifndef ZELVAR_TRANSPORTS_HID_HID_READER_H
#define ZELVAR_TRANSPORTS_HID_HID_READER_H

#include <cstdint>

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

// The abstract intermediate class between Reader and HidReader. It declares no
// operation of its own and holds no state; Close, Open and OpenPath stay
// abstract.
class HidReaderBase : public Reader {
 public:
  ~HidReaderBase() override = default;
};

class HidReader : public HidReaderBase {
 public:
  HidReader() = default;
  ~HidReader() override = default;

  std::int32_t EnumDevices(std::int32_t* count) override;
  std::int32_t QueryStatus(const char* typeName, std::int32_t* status) override;
  std::int32_t Close() override;
  ReaderHandle Open(const char* typeName) override;
  std::int32_t ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count) override;
  ReaderHandle OpenPath(const char* path) override;

  std::uint32_t VendorId() const { return vendorId_; }
  std::uint32_t ProductId() const { return productId_; }

 protected:
  void SetIds(std::uint32_t vendorId, std::uint32_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
  }

 private:
  std::uint32_t vendorId_ = 0;
  std::uint32_t productId_ = 0;
};

// A reader of one model: sets the model's IDs and adds nothing else.
class HidModelReader : public HidReader {
 public:
  explicit HidModelReader(const HidModel& model) { SetIds(model.vendorId, model.productId); }
  ~HidModelReader() override = default;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_HID_HID_READER_H

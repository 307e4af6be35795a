// The reader-type factory: the key table in its order.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "exports/reader_factory.h"
#include "transports/driver_token/driver_token_reader.h"
#include "transports/hid/hid_reader.h"
#include "transports/pcsc/pcsc_reader.h"
#include "transports/serial/serial_reader.h"
#include "transports/soft_card/soft_card_reader.h"

namespace zelvar {
namespace {

// Checks which reader class the factory creates for a type name and, for HID models, which vendor
// and product id it carries. Each table row goes through CreateReader, and KindOf classifies the
// result by its run-time type. Names that begin with no known key fall through to the serial
// reader, while an empty or null name yields no reader.
enum class Kind { kNone, kSerial, kDriverToken, kSoftCard, kHid, kPcsc };

struct Case {
  const char* typeName;
  Kind kind;
  // Compared only in kHid rows; the 0 elsewhere is a filler.
  std::uint32_t productId;  // for kHid
};

// The first matching cast decides. kNone here means an object of none of the five classes, whereas
// in the table it means a null result, which the test handles before calling this.
Kind KindOf(const Reader& reader) {
  if (dynamic_cast<const HidModelReader*>(&reader) != nullptr) return Kind::kHid;
  if (dynamic_cast<const PcscReader*>(&reader) != nullptr) return Kind::kPcsc;
  if (dynamic_cast<const SoftCardReader*>(&reader) != nullptr) return Kind::kSoftCard;
  if (dynamic_cast<const DriverTokenReader*>(&reader) != nullptr) return Kind::kDriverToken;
  if (dynamic_cast<const SerialReader*>(&reader) != nullptr) return Kind::kSerial;
  return Kind::kNone;
}

TEST(FactoryTest, KeysAreTriedInOrderAsCaseSensitivePrefixes) {
  // Text after the key does not affect the choice: KR450PCSC starts with KR450, so it stays a HID
  // reader with 0xEE01 although PCSC appears later.
  const Case cases[] = {
      {"KR4501", Kind::kHid, 0xEE01},
      {"KR450", Kind::kHid, 0xEE01},
      {"KR450M1", Kind::kHid, 0xEE02},  // KR450M before KR450
      {"KR450M", Kind::kHid, 0xEE02},
      {"KR450m1", Kind::kHid, 0xEE01},  // lower-case m is not the M model
      {"MZR2", Kind::kHid, 0xEE02},
      {"TX8301", Kind::kHid, 0xDD04},
      {"DORVANIK1", Kind::kHid, 0xDD02},
      {"QHV1", Kind::kDriverToken, 0},
      {"QHV", Kind::kDriverToken, 0},
      {"PALIMOR1", Kind::kSoftCard, 0},
      {"PALIMOR", Kind::kSoftCard, 0},
      {"COM1", Kind::kSerial, 0},
      {"/dev/ttyS0", Kind::kSerial, 0},
      {"kr4501", Kind::kSerial, 0},  // keys are case-sensitive
      {"KR45", Kind::kSerial, 0},    // a key's start is not the key
      {"QH", Kind::kSerial, 0},
      {"PALIMO", Kind::kSerial, 0},
      {"XQHV1", Kind::kSerial, 0},   // keys match only at the start
      // Only names beginning with PCSC moved from the serial reader.
      {"PCSC1", Kind::kPcsc, 0},
      {"PCSC", Kind::kPcsc, 0},
      {"PCSCreader 2", Kind::kPcsc, 0},
      {"PCS1", Kind::kSerial, 0},
      {"pcsc1", Kind::kSerial, 0},
      {"xPCSC1", Kind::kSerial, 0},
      {"PALIMORPCSC", Kind::kSoftCard, 0},
      {"KR450PCSC", Kind::kHid, 0xEE01},
      {"", Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    std::unique_ptr<Reader> reader(CreateReader(c.typeName));
    if (c.kind == Kind::kNone) {
      EXPECT_EQ(reader, nullptr);
      continue;
    }
    // Fatal, unlike the EXPECT checks, because the lines below dereference the pointer.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(KindOf(*reader), c.kind);
    EXPECT_EQ(reader->Handle(), 0);  // created unopened
    if (c.kind == Kind::kHid) {
      // A reference cast throws std::bad_cast on a mismatch instead of giving null, so a reader
      // that is not HID ends the test here after the kind check has reported it.
      const auto& hid = dynamic_cast<const HidReader&>(*reader);
      EXPECT_EQ(hid.VendorId(), 0x1A56u);
      EXPECT_EQ(hid.ProductId(), c.productId);
    }
  }
  EXPECT_EQ(CreateReader(nullptr), nullptr);
}

}  // namespace
}  // namespace zelvar

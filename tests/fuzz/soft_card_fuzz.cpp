// The software card through the exports: a card file of fuzzer-chosen size
// and content under a fuzzer-chosen suffix, opened by fuzzer-chosen type
// names and paths, reset into fuzzer-chosen capacities, with now and then the
// k-th file call failing. Without a fault every result is checked against
// what the file holds; with one, against the documented set.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "platform/sim/fault_platform.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::fuzz {
namespace {

constexpr std::size_t kValidSize = 10656;
constexpr std::size_t kMaxSuffix = 502;

// The handle a suffix gives: the leading decimal number plus 100, 0 when that
// is out of the 32-bit range.
ReaderHandle ExpectedHandle(const std::string& suffix) {
  errno = 0;
  const long long number = std::strtoll(suffix.c_str(), nullptr, 10);
  if (errno == ERANGE || number > INT32_MAX || number < INT32_MIN) return 0;
  const long long sum = number + 100;
  return sum > INT32_MAX ? 0 : static_cast<ReaderHandle>(sum);
}

bool Exists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(name, error);
}

// A suffix that names a file in the current directory.
std::string FileSuffix(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(40);
  for (char& c : s) {
    if (c == '/' || c == '\0') c = '_';
  }
  return s;
}

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::FaultPlatform faults(platform);
  sim::ScopedPlatform scoped(faults);

  // The card file: exactly the valid size or any size up to a little more,
  // its first bytes from the fuzzer, the rest zero.
  const std::string fileSuffix = FileSuffix(in);
  const std::string fileName = "Quendaris" + fileSuffix;
  const std::size_t size = in.ConsumeBool() ? kValidSize
                                            : in.ConsumeIntegralInRange<std::size_t>(0, kValidSize + 2);
  Bytes content = CleanBytes(in, 110);
  if (in.ConsumeBool() && content.size() >= 2) content[0] = 0;  // a plausible length
  content.resize(size, 0);
  const bool written = fileSuffix.size() <= kMaxSuffix && [&] {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
  }();
  const std::size_t recordLength = size >= 2 ? content[0] * 256u + content[1] : 0;
  const bool valid = written && size == kValidSize && recordLength >= 1 && recordLength <= 100;

  const std::uint64_t faultAt = in.ConsumeIntegralInRange<int>(0, 3) == 0
                                    ? in.ConsumeIntegralInRange<std::uint64_t>(1, 12)
                                    : 0;
  const auto mode = in.ConsumeBool() ? sim::FaultPlatform::Mode::kFailure
                                     : sim::FaultPlatform::Mode::kShortCount;
  OpenHandles handles;

  while (in.remaining_bytes() > 0) {
    const bool byPath = in.ConsumeBool();
    // As the library sees it: up to the first NUL.
    const std::string suffix = in.ConsumeIntegralInRange<int>(0, 2) != 0
                                   ? fileSuffix
                                   : in.ConsumeRandomLengthString(in.ConsumeBool() ? 16 : 600).c_str();
    const std::string typeName = "PALIMOR" + suffix;
    const bool nameFits = suffix.size() <= kMaxSuffix;
    const bool exists = nameFits && Exists("Quendaris" + suffix);
    const bool ours = suffix == fileSuffix && written;
    faults.FailAt(faultAt, mode);

    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {  // presence
        std::int32_t status = -7;
        const std::int32_t r = GetReaderStatus(typeName.c_str(), &status);
        faults.Disarm();
        if (!nameFits) {
          FUZZ_REQUIRE(r == ZR_E_LIST_ARGUMENT && status == -7, r);
        } else {
          FUZZ_REQUIRE(r == ZR_OK, r);
          FUZZ_REQUIRE(status == (exists ? ZR_STATUS_PRESENT : ZR_STATUS_ABSENT) ||
                           (faults.Fired() && status == ZR_STATUS_ABSENT),
                       status);
        }
        break;
      }
      case 1: {  // open, reset the card, close now and then
        const ReaderHandle h = byPath ? CT_OpenByPath("PALIMOR", suffix.c_str())
                                      : CT_open(typeName.c_str());
        faults.Disarm();
        const ReaderHandle expected = nameFits && (byPath || !suffix.empty())
                                          ? ExpectedHandle(suffix)
                                          : 0;
        FUZZ_REQUIRE(h == 0 || h == expected, h);
        FUZZ_REQUIRE(faults.OpenFiles() == 0, faults.OpenFiles());
        if (!faults.Fired() && expected != 0 && (!exists || (ours && valid))) {
          FUZZ_REQUIRE(h == expected, h);
        }
        if (!faults.Fired() && ours && !valid) FUZZ_REQUIRE(h == 0, h);
        if (h == 0) break;
        handles.Opened(h);
        const bool openFaulted = faults.Fired();
        // The reset reaches the oldest reader with the handle, which may be
        // one opened earlier on another file; only a sole reader is checked
        // against this file.
        const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
        test::GuardedBuffer resp(capacity);
        std::uint8_t respLen = capacity;
        faults.FailAt(faultAt, mode);
        const std::int32_t r = ICC_reset(h, &respLen, resp.Data());
        faults.Disarm();
        FUZZ_REQUIRE(resp.GuardIntact(), r);
        FUZZ_REQUIRE(faults.OpenFiles() == 0, faults.OpenFiles());
        if (r == ZR_SW_SUCCESS) {
          FUZZ_REQUIRE(respLen >= 1 && respLen <= 100 && respLen <= capacity, respLen);
          FUZZ_REQUIRE(PoisonFree(resp, respLen) && resp.AllEqual(respLen, capacity, 0x5A), respLen);
        } else {
          FUZZ_REQUIRE(r == ZR_SW_NO_CARD_FILE || r == ZR_SW_NO_ANSWER_TO_RESET, r);
          FUZZ_REQUIRE(respLen == capacity && resp.AllEqual(0, capacity, 0x5A), respLen);
        }
        const bool sole = handles.Count(h) == 1;
        if (sole && !openFaulted && !faults.Fired() && h == expected) {
          if (!exists) FUZZ_REQUIRE(r == ZR_SW_NO_CARD_FILE, r);
          if (ours && valid) {
            FUZZ_REQUIRE(r == (capacity >= recordLength ? ZR_SW_SUCCESS : ZR_SW_NO_ANSWER_TO_RESET), r);
            if (r == ZR_SW_SUCCESS) {
              FUZZ_REQUIRE(respLen == recordLength &&
                               std::equal(content.data() + 2, content.data() + 2 + recordLength,
                                          resp.Data()),
                           respLen);
            }
          }
        }
        if (in.ConsumeBool()) {
          FUZZ_REQUIRE(CT_reset(h) == ZR_SW_SUCCESS, h);
          FUZZ_REQUIRE(CT_close(h) == ZR_OK, h);
          handles.Closed(h);
        }
        break;
      }
      default: {  // what a software card does not do
        faults.Disarm();
        std::int32_t count = -7;
        std::uint32_t bufLen = 5;
        FUZZ_REQUIRE(EnumReaders(typeName.c_str(), &count) == ZR_NO_ANSWER && count == -7, count);
        FUZZ_REQUIRE(CT_EnumDeviceByType(typeName.c_str(), nullptr, &bufLen, &count) == ZR_NO_ANSWER &&
                         bufLen == 5 && count == -7,
                     count);
        break;
      }
    }
  }
  faults.Disarm();
  handles.CloseAll();
  FUZZ_REQUIRE(faults.OpenFiles() == 0, faults.OpenFiles());
  if (written) std::remove(fileName.c_str());
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Card files are named relative to the current directory: work in a fresh one.
  char dir[] = "/tmp/zelvar-soft-card-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

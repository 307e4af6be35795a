// The block protocol through the exports, against an exact model of what the
// caller must get: a HID reader whose card answers one command with a
// fuzzer-chosen chain of answers (bare 61 xx links included) and whose reader
// answers the two resets with fuzzer-chosen answers, asked with a
// fuzzer-chosen capacity. The expected result, data and length follow from
// the chain alone.
#include <algorithm>

#include "fuzz_support.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::fuzz {
namespace {

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
// What the simulated card answers a GET RESPONSE with nothing waiting, and
// the reader a command it does not know.
constexpr std::int32_t kNothingWaiting = 0x6F00;
constexpr std::int32_t kUnknownCommand = 0x6D00;

bool IsBare61(const Bytes& a) { return a.size() == 2 && a[0] == 0x61; }

Bytes Answer(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 2) == 0) {
    return Bytes{0x61, Clean(in.ConsumeIntegral<std::uint8_t>())};
  }
  return CleanAnswer(in, 270);
}

struct Expected {
  std::int32_t sw;
  Bytes data;
};

// What Transmit must make of `answer`, the last one of the exchange; a bare
// 61 xx here is one that had nothing behind it, so its GET RESPONSE draws
// `afterDangling`.
Expected Expect(const Bytes& answer, std::size_t capacity, std::int32_t afterDangling) {
  if (IsBare61(answer)) return Expected{afterDangling, {}};
  if (answer.size() < 2) return Expected{ZR_NO_ANSWER, {}};
  const std::size_t dataLength = answer.size() - 2;
  if (dataLength > capacity) return Expected{ZR_NO_ANSWER, {}};
  return Expected{answer[answer.size() - 2] * 256 + answer[answer.size() - 1],
                  Bytes(answer.begin(), answer.end() - 2)};
}

void Check(std::int32_t result, std::uint8_t respLen, const test::GuardedBuffer& resp,
           const Expected& expected) {
  CheckDeviceAnswer(result, respLen, resp);
  FUZZ_REQUIRE(result == expected.sw, result);
  FUZZ_REQUIRE(respLen == expected.data.size(), respLen);
  FUZZ_REQUIRE(std::equal(expected.data.begin(), expected.data.end(), resp.Data()), respLen);
}

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimHidWorld world;
  platform.AttachHid(&world);
  sim::ScopedPlatform scoped(platform);
  sim::SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
  const std::uint16_t reportLength = in.ConsumeIntegralInRange<std::uint16_t>(3, 72);
  device.SetReportLengths(reportLength, reportLength);

  // The command: any bytes that are not themselves a GET RESPONSE.
  Bytes command = CleanBytes(in, 255);
  if (command.empty()) command.push_back(0x80);
  command[0] = static_cast<std::uint8_t>(command[0] | 0x80u);
  std::vector<Bytes> chain;
  const int links = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < links; ++i) chain.push_back(Answer(in));
  device.Model().AddCardCommand(command, chain);
  const Bytes resetReader = Answer(in);
  const Bytes resetCard = Answer(in);
  device.Model().SetResetReaderAnswer(resetReader);
  device.Model().SetResetCardAnswer(resetCard);

  const ReaderHandle h = CT_open("KR4501");
  FUZZ_REQUIRE(h != 0, h);

  // The chain is followed while its links are bare 61 xx with a next link.
  std::size_t last = 0;
  while (IsBare61(chain[last]) && last + 1 < chain.size()) ++last;

  const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
  {
    test::GuardedBuffer resp(capacity);
    std::uint8_t respLen = capacity;
    const std::int32_t r = ICC_tsi_api(h, static_cast<std::uint32_t>(command.size()),
                                       command.data(), &respLen, resp.Data());
    Check(r, respLen, resp, Expect(chain[last], capacity, kNothingWaiting));
  }
  {
    test::GuardedBuffer resp(capacity);
    std::uint8_t respLen = capacity;
    const std::int32_t r = ICC_reset(h, &respLen, resp.Data());
    // A GET RESPONSE to the reader is a command it does not know.
    Check(r, respLen, resp, Expect(resetCard, capacity, kUnknownCommand));
  }
  // The reader reset keeps only the status word; its own area holds 128.
  FUZZ_REQUIRE(CT_reset(h) == Expect(resetReader, 128, kUnknownCommand).sw, CT_reset(h));

  RequireClosedCleanly(h, platform);
  FUZZ_REQUIRE(world.OutstandingPreparsedData() == 0, 0);
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

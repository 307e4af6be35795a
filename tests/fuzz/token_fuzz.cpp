// The token-driver reader through the exports: a token whose driver hands out
// each ResponseBlock in pieces of fuzzer-chosen sizes (short, long, empty,
// larger than the reader's buffer) with fuzzer-chosen padding, answering a
// fuzzer-chosen chain (bare 61 xx links included), with now and then the k-th
// request failing. Without a failure the result is checked against a model
// of what those pieces carry; with one, against the documented set.
#include <algorithm>

#include "fuzz_support.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_token.h"

namespace zelvar::fuzz {
namespace {

constexpr std::int32_t kNothingWaiting = 0x6F00;
constexpr std::uint32_t kPieceBuffer = 512;

bool IsBare61(const Bytes& a) { return a.size() == 2 && a[0] == 0x61; }

// The answer the reader makes of the ResponseBlock of `answer` cut into pieces
// of `sizes` (then `size`), each padded with `padding`; false when the pieces
// fail or carry too little.
bool Reassemble(const Bytes& answer, const std::vector<std::uint32_t>& sizes, std::uint32_t size,
                std::uint8_t padding, Bytes* out) {
  Bytes block{static_cast<std::uint8_t>(answer.size())};
  block.insert(block.end(), answer.begin(), answer.end());
  const std::size_t len = answer.size();
  const std::size_t requests = 1 + len / 8;
  std::size_t served = 0;
  out->clear();
  for (std::size_t i = 0; i < requests; ++i) {
    Bytes piece;
    if (served < block.size()) {
      const std::uint32_t s = i < sizes.size() ? sizes[i] : size;
      if (s > kPieceBuffer) return false;
      const std::size_t n = std::min<std::size_t>(s, block.size() - served);
      piece.assign(block.begin() + static_cast<std::ptrdiff_t>(served),
                   block.begin() + static_cast<std::ptrdiff_t>(served + n));
      piece.resize(s, padding);
      served += n;
    }
    if (i == 0 && piece.empty()) return false;
    for (std::size_t b = i == 0 ? 1 : 0; b < piece.size() && out->size() < len; ++b) {
      out->push_back(piece[b]);
    }
  }
  return out->size() == len;
}

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimTokenDriver driver;
  platform.Attach(&driver);
  sim::ScopedPlatform scoped(platform);
  sim::SimTokenDevice& token = driver.AddDevice(0);

  std::vector<std::uint32_t> sizes;
  const int listed = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < listed; ++i) {
    sizes.push_back(in.ConsumeIntegralInRange<int>(0, 9) == 0
                        ? in.ConsumeIntegralInRange<std::uint32_t>(0, 600)
                        : in.ConsumeIntegralInRange<std::uint32_t>(1, 16));
  }
  const std::uint32_t size = in.ConsumeIntegralInRange<std::uint32_t>(1, 24);
  const std::uint8_t padding = Clean(in.ConsumeIntegral<std::uint8_t>());
  token.SetPieceSizes(sizes).SetPieceSize(size).SetPadding(padding);
  const std::uint32_t failAt = in.ConsumeIntegralInRange<int>(0, 3) == 0
                                   ? in.ConsumeIntegralInRange<std::uint32_t>(1, 12)
                                   : 0;
  token.FailRequestAt(failAt);

  Bytes command = CleanBytes(in, 255);
  if (command.empty()) command.push_back(0x80);
  command[0] = static_cast<std::uint8_t>(command[0] | 0x80u);  // never a GET RESPONSE
  std::vector<Bytes> chain;
  const int links = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < links; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 2) == 0) {
      chain.push_back(Bytes{0x61, Clean(in.ConsumeIntegral<std::uint8_t>())});
    } else {
      chain.push_back(CleanAnswer(in, 255));
    }
  }
  token.Model().AddCardCommand(command, chain);

  const ReaderHandle h = in.ConsumeBool() ? CT_open("QHV1") : CT_OpenByPath("QHV", "1");
  if (h == 0) {
    FUZZ_REQUIRE(failAt != 0, h);  // only a failed request stops the open
    return;
  }
  const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
  test::GuardedBuffer resp(capacity);
  std::uint8_t respLen = capacity;
  const std::int32_t r = ICC_tsi_api(h, static_cast<std::uint32_t>(command.size()), command.data(),
                                     &respLen, resp.Data());
  CheckDeviceAnswer(r, respLen, resp);

  if (failAt == 0) {
    // Follow the chain exchange by exchange as Transmit must.
    std::int32_t sw = ZR_NO_ANSWER;
    Bytes data;
    std::size_t link = 0;
    for (;;) {
      const Bytes answer = link < chain.size() ? chain[link] : Bytes{0x6F, 0x00};
      Bytes got;
      if (!Reassemble(answer, sizes, size, padding, &got) || got.size() < 2) break;
      if (IsBare61(got)) {
        if (link + 1 >= chain.size()) {
          sw = kNothingWaiting;  // the card has nothing behind a last 61 xx
          break;
        }
        ++link;
        continue;
      }
      if (got.size() - 2 <= capacity) {
        sw = got[got.size() - 2] * 256 + got[got.size() - 1];
        data.assign(got.begin(), got.end() - 2);
      }
      break;
    }
    FUZZ_REQUIRE(r == sw, r);
    FUZZ_REQUIRE(respLen == data.size() && std::equal(data.begin(), data.end(), resp.Data()), respLen);
  }

  RequireClosedCleanly(h, platform);
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

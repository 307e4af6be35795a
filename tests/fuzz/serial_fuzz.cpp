// The serial reader's polled exchange through the exports: a reader on COM1
// whose answers (a fuzzer-chosen chain, bare 61 xx links and answers too
// short for a status word included) arrive on a fuzzer-chosen schedule of
// chunks on the virtual clock, late ones too, followed now and then by
// trailing bytes, with noise and leftovers delivered at any time, line errors
// and failing or short polls, reads and writes, and waits that block or poll
// back to back. In a clean world (no noise after the first command went out,
// no fault, every chunk in well before the deadline, trailing bytes only after
// a one-exchange answer) the first command's result is checked against the
// chain exactly: the answer's LEN data bytes, never the bytes after the block.
// In any world without noise after the first write (trailing bytes split from
// their block count as such) and without a write cut short (which makes the
// reader take the next command's bytes for the rest of a block), every call
// gets exactly its own answer or fails with 0xFFFF and no data: never the
// answer of another command, however late, slow or faulty the line. Every
// other call is checked against the documented set.
#include <algorithm>

#include "fuzz_support.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"

namespace zelvar::fuzz {
namespace {

constexpr std::int32_t kNothingWaiting = 0x6F00;

bool IsBare61(const Bytes& a) { return a.size() == 2 && a[0] == 0x61; }

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimSerialWorld world(platform);
  platform.Attach(&world);
  sim::ScopedPlatform scoped(platform);
  sim::SimSerialPort& port = world.AddPort("COM1");
  // A poll step of at least 5 ms keeps a timed-out exchange to 200 polls.
  port.SetPollStep(in.ConsumeIntegralInRange<std::uint32_t>(5, 60)).SetPollLimit(4000);
  port.SetBackToBack(in.ConsumeBool());

  bool clean = true;
  bool ownOrNone = true;  // every call: its own answer or none
  std::vector<sim::SerialChunk> schedule;
  const int chunks = in.ConsumeIntegralInRange<int>(0, 5);
  std::uint32_t at = 0;
  for (int i = 0; i < chunks; ++i) {
    at += in.ConsumeIntegralInRange<std::uint32_t>(0, in.ConsumeBool() ? 200 : 1400);
    schedule.push_back(sim::SerialChunk{at, in.ConsumeIntegralInRange<std::uint32_t>(0, 40)});
  }
  if (at > 900) clean = false;
  port.SetArrival(schedule);
  Bytes trailing;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) trailing = CleanBytes(in, 8);
  port.SetTrailingBytes(trailing);
  // Trailing bytes in a later chunk than the end of their block can come
  // after the next command went out: noise that no line can tell from the
  // start of that command's answer.
  if (!trailing.empty() && schedule.size() > 1) ownOrNone = false;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    // Noise already there when the first command comes is read away unseen.
    const bool before = in.ConsumeBool();
    port.Deliver(CleanBytes(in, 12), before ? 0 : in.ConsumeIntegralInRange<std::uint32_t>(1, 3000));
    if (!before) clean = ownOrNone = false;
  }
  const std::uint32_t k = in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 1: port.LineErrorAt(k, 1u << in.ConsumeIntegralInRange<int>(0, 4)); clean = false; break;
    case 2: port.FailPollAt(k); clean = false; break;
    case 3: port.FailReadAt(k); clean = false; break;
    case 4: port.ShortReadAt(k); clean = false; break;
    case 5: port.FailWriteAt(k); clean = false; break;
    case 6: port.ShortWriteAt(k); clean = ownOrNone = false; break;
    case 7: port.SetSilent(true); clean = false; break;
    default: break;
  }

  Bytes command = CleanBytes(in, 255);
  if (command.empty()) command.push_back(0x80);
  command[0] = static_cast<std::uint8_t>(command[0] | 0x80u);  // never a GET RESPONSE
  std::vector<Bytes> chain;
  const int links = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < links; ++i) {
    chain.push_back(in.ConsumeIntegralInRange<int>(0, 2) == 0
                        ? Bytes{0x61, Clean(in.ConsumeIntegral<std::uint8_t>())}
                        : CleanAnswer(in, 255));
  }
  // Bytes after a block are never part of the answer, so they leave the
  // first command's result alone when it is one exchange and they cannot
  // lift a poll over 256 bytes; else they may fail a GET RESPONSE.
  if (!trailing.empty() && (IsBare61(chain[0]) || chain[0].size() + 1 + trailing.size() > 256)) {
    clean = false;
  }
  port.Model().AddCardCommand(command, chain);
  const Bytes atr = CleanBytes(in, 32);
  port.Model().SetAnswerToReset(atr);

  // The command's own result, as the chain makes it for a capacity.
  const auto own = [&chain](std::uint8_t capacity, Bytes* data) {
    std::size_t last = 0;
    while (IsBare61(chain[last]) && last + 1 < chain.size()) ++last;
    const Bytes& answer = chain[last];
    data->clear();
    if (IsBare61(answer)) return kNothingWaiting;
    if (answer.size() < 2 || answer.size() - 2 > capacity) return ZR_NO_ANSWER;
    data->assign(answer.begin(), answer.end() - 2);
    return answer[answer.size() - 2] * 256 + answer[answer.size() - 1];
  };
  const auto failed = [](std::int32_t r, std::uint8_t respLen) {
    return r == ZR_NO_ANSWER && respLen == 0;
  };

  const ReaderHandle h = in.ConsumeBool() ? CT_open("COM1") : CT_OpenByPath("COM1", "COM1");
  FUZZ_REQUIRE(h != 0, h);

  bool first = true;
  do {
    const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
    test::GuardedBuffer resp(capacity);
    std::uint8_t respLen = capacity;
    const int call = first ? 0 : in.ConsumeIntegralInRange<int>(0, 2);
    if (call == 2) {
      const std::int32_t r = CT_reset(h);
      FUZZ_REQUIRE(r >= 0 && r <= 0xFFFF, r);
      if (ownOrNone) FUZZ_REQUIRE(r == ZR_SW_SUCCESS || r == ZR_NO_ANSWER, r);
      first = false;
      continue;
    }
    const std::int32_t r = call == 0 ? ICC_tsi_api(h, static_cast<std::uint32_t>(command.size()),
                                                   command.data(), &respLen, resp.Data())
                                     : ICC_reset(h, &respLen, resp.Data());
    CheckDeviceAnswer(r, respLen, resp);
    Bytes data;
    std::int32_t sw = ZR_NO_ANSWER;
    if (call == 0) {
      sw = own(capacity, &data);
    } else if (atr.size() <= capacity) {
      sw = ZR_SW_SUCCESS;
      data = atr;
    }
    const bool exact =
        r == sw && respLen == data.size() && std::equal(data.begin(), data.end(), resp.Data());
    if (first && clean && call == 0) FUZZ_REQUIRE(exact, r);
    if (ownOrNone) FUZZ_REQUIRE(exact || failed(r, respLen), r);
    first = false;
  } while (in.remaining_bytes() > 0);

  RequireClosedCleanly(h, platform);
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

// The registry through the exports: arbitrary sequences of all nine reader
// exports with handles that were returned, closed or never seen, type names
// of every reader type and of none, null pointers and arbitrary lengths, over
// a simulated world with two HID devices, two card files (one valid, one
// not) and a PC/SC service with two readers (a card in the first). The caller's model of the open handles must agree with the library's
// at every call and at the end.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fuzz_support.h"
#include "platform/sim/fault_platform.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_pcsc.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::fuzz {
namespace {

constexpr std::uint8_t kFill = 0x5A;

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimHidWorld world;
  platform.AttachHid(&world);
  world.AddDevice(0x1A56, 0xEE01, 1).Model().AddCardCommand(Bytes{0x00, 0xB0}, Bytes{1, 2, 0x90, 0});
  world.AddDevice(0x1A56, 0xDD04, 2);
  sim::SimPcscService pcsc;
  platform.AttachPcsc(&pcsc);
  pcsc.AddReader("Fuzz Reader 00").InsertCard(Bytes{0x3B, 0x02, 0x14, 0x50})
      .Card().AddCardCommand(Bytes{0x00, 0xB0}, Bytes{1, 2, 0x90, 0});
  pcsc.AddReader("Fuzz Reader 01");
  sim::FaultPlatform faults(platform);
  sim::ScopedPlatform scoped(faults);
  OpenHandles handles;
  std::size_t refusedCloses = 0;

  while (in.remaining_bytes() > 0) {
    const bool nullName = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::string nameText = TypeName(in);
    const char* name = nullName ? nullptr : nameText.c_str();
    const bool emptyName = name == nullptr || name[0] == '\0';
    // Now and then one platform call or allocation of the export fails.
    faults.FailAt(in.ConsumeIntegralInRange<int>(0, 7) == 0
                      ? in.ConsumeIntegralInRange<std::uint64_t>(1, 30)
                      : 0);
    const int op = in.ConsumeIntegralInRange<int>(0, 8);
    switch (op) {
      case 0: {
        const ReaderHandle h = CT_open(name);
        if (emptyName) FUZZ_REQUIRE(h == 0, h);
        if (h != 0) handles.Opened(h);
        break;
      }
      case 1: {
        const int pick = in.ConsumeIntegralInRange<int>(0, 2);
        const std::string path = pick == 0   ? in.ConsumeRandomLengthString(20)
                                 : pick == 1 ? sim::SimHidWorld::InterfacePath(0x1A56, 0xEE01, 1)
                                             : std::string("Fuzz Reader 00");
        const ReaderHandle h = CT_OpenByPath(name, in.ConsumeIntegralInRange<int>(0, 7) == 0
                                                       ? nullptr
                                                       : path.c_str());
        if (emptyName) FUZZ_REQUIRE(h == 0, h);
        if (h != 0) handles.Opened(h);
        break;
      }
      case 2: {
        const ReaderHandle h = handles.Pick(in);
        const std::int32_t r = CT_close(h);
        if (!handles.IsOpen(h)) {
          FUZZ_REQUIRE(r == ZR_CLOSE_FAILED, r);
        } else if (r == ZR_OK) {
          handles.Closed(h);
        } else {
          FUZZ_REQUIRE(r == ZR_CLOSE_FAILED && faults.Fired(), r);  // stays registered
        }
        break;
      }
      case 3: {
        const ReaderHandle h = handles.Pick(in);
        const std::int32_t r = CT_reset(h);
        FUZZ_REQUIRE(r >= 0 && r <= 0xFFFF, r);
        FUZZ_REQUIRE((r == ZR_SW_MISSING_ARGUMENT) == !handles.IsOpen(h), r);
        break;
      }
      case 4:
      case 5: {
        const ReaderHandle h = handles.Pick(in);
        const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
        test::GuardedBuffer resp(capacity, kFill);
        std::uint8_t respLen = capacity;
        const bool nullLen = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const bool nullResp = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const Bytes cmd = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 8));
        const bool transmit = in.ConsumeBool();
        const std::uint32_t len = in.ConsumeBool() ? static_cast<std::uint32_t>(cmd.size())
                                                   : in.ConsumeIntegral<std::uint32_t>();
        const std::uint8_t* cmdPtr = cmd.empty() && in.ConsumeBool() ? nullptr : cmd.data();
        // A length beyond the command's bytes would make the library read past
        // them: the caller's own fault, so the command gets at least that many.
        Bytes padded = cmd;
        if (cmdPtr != nullptr) padded.resize(std::max<std::size_t>(cmd.size(), len & 0xFFu), 0x00);
        const std::int32_t r =
            transmit ? ICC_tsi_api(h, len, cmdPtr == nullptr ? nullptr : padded.data(),
                                   nullLen ? nullptr : &respLen, nullResp ? nullptr : resp.Data())
                     : ICC_reset(h, nullLen ? nullptr : &respLen, nullResp ? nullptr : resp.Data());
        FUZZ_REQUIRE(resp.GuardIntact(), r);
        FUZZ_REQUIRE(r >= 0 && r <= 0xFFFF, r);
        FUZZ_REQUIRE(respLen <= capacity, respLen);
        FUZZ_REQUIRE(PoisonFree(resp, capacity), r);
        if (!handles.IsOpen(h)) {
          FUZZ_REQUIRE(r == ZR_SW_MISSING_ARGUMENT, r);
          FUZZ_REQUIRE(respLen == capacity && resp.AllEqual(0, capacity, kFill), respLen);
        } else if (nullLen || nullResp || (transmit && (len & 0xFFu) == 0)) {
          // Refused before anything is touched (the software card answers
          // a null argument of the reset with 0x6180, and every command with
          // 0xFFFF).
          FUZZ_REQUIRE(r == ZR_SW_MISSING_ARGUMENT || r == ZR_NO_ANSWER ||
                           r == ZR_SW_NO_ANSWER_TO_RESET,
                       r);
          FUZZ_REQUIRE(respLen == capacity && resp.AllEqual(0, capacity, kFill), respLen);
        }
        break;
      }
      case 6: {
        std::int32_t status = -7;
        const bool nullStatus = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const std::int32_t r = GetReaderStatus(name, nullStatus ? nullptr : &status);
        if (emptyName || nullStatus) FUZZ_REQUIRE(r == ZR_E_ARGUMENT, r);
        if (r == ZR_OK) {
          FUZZ_REQUIRE(status == ZR_STATUS_PRESENT || status == ZR_STATUS_ABSENT ||
                           status == ZR_STATUS_UNKNOWN,
                       status);
        } else {
          FUZZ_REQUIRE(r == ZR_E_ARGUMENT || r == ZR_E_LIST_ARGUMENT, r);
          FUZZ_REQUIRE(status == -7, status);
        }
        break;
      }
      case 7: {
        std::int32_t count = -7;
        const bool nullCount = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const std::int32_t r = EnumReaders(name, nullCount ? nullptr : &count);
        if (emptyName || nullCount) FUZZ_REQUIRE(r == ZR_E_ARGUMENT, r);
        FUZZ_REQUIRE(r == ZR_OK || r == ZR_E_ARGUMENT || r == ZR_E_DISCOVERY || r == ZR_NO_ANSWER, r);
        FUZZ_REQUIRE(r == ZR_OK ? count >= 0 && count <= 2 : count == -7, count);
        break;
      }
      default: {
        const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 600);
        test::GuardedBuffer buf(capacity, kFill);
        std::uint32_t bufLen = static_cast<std::uint32_t>(in.ConsumeIntegralInRange<std::size_t>(0, capacity));
        const std::uint32_t declared = bufLen;
        std::int32_t count = -7;
        const bool nullBuf = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const bool nullLen = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const bool nullCount = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const std::int32_t r = CT_EnumDeviceByType(name, nullBuf ? nullptr : buf.Chars(),
                                                   nullLen ? nullptr : &bufLen,
                                                   nullCount ? nullptr : &count);
        FUZZ_REQUIRE(buf.GuardIntact(), r);
        if (emptyName || nullLen || nullCount) FUZZ_REQUIRE(r == ZR_E_LIST_ARGUMENT, r);
        FUZZ_REQUIRE(r == ZR_OK || r == ZR_SW_BUFFER_TOO_SMALL || r == ZR_E_LIST_ARGUMENT ||
                         r == ZR_E_DISCOVERY || r == ZR_NO_ANSWER,
                     r);
        if (r != ZR_SW_BUFFER_TOO_SMALL) FUZZ_REQUIRE(bufLen == declared, bufLen);
        if (r != ZR_OK) FUZZ_REQUIRE(buf.AllEqual(0, capacity, kFill), r);
        break;
      }
    }
    // An open that fails after the device opened closes it again; when the
    // system refuses that close, the handle is lost to everyone.
    if (op <= 1 && faults.FiredAt() == "CloseHandle") ++refusedCloses;
    faults.Disarm();
    FUZZ_REQUIRE(faults.OpenFiles() == 0, faults.OpenFiles());
  }
  handles.CloseAll();
  FUZZ_REQUIRE(platform.OpenHandleCount() == refusedCloses,
               static_cast<long long>(platform.OpenHandleCount()));
  FUZZ_REQUIRE(world.OpenSets() == 0, static_cast<long long>(world.OpenSets()));
  FUZZ_REQUIRE(world.OutstandingPreparsedData() == 0, 0);
  FUZZ_REQUIRE(pcsc.OpenConnections() == 0, static_cast<long long>(pcsc.OpenConnections()));
  FUZZ_REQUIRE(pcsc.OpenContexts() == 0, static_cast<long long>(pcsc.OpenContexts()));
  FUZZ_REQUIRE(pcsc.LibraryReferences() == 0, static_cast<long long>(pcsc.LibraryReferences()));
}

}  // namespace
}  // namespace zelvar::fuzz

// Card files are named relative to the current directory: a fresh one holds
// Quendaris1 (valid) and Quendaris2 (too short).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/zelvar-registry-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  zelvar::fuzz::Bytes card(10656, 0);
  card[1] = 4;
  card[2] = 0x3B;
  card[3] = 0x11;
  card[4] = 0x22;
  card[5] = 0x33;
  std::ofstream("Quendaris1", std::ios::binary)
      .write(reinterpret_cast<const char*>(card.data()), static_cast<std::streamsize>(card.size()));
  std::ofstream("Quendaris2", std::ios::binary).write("\x00\x05", 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

// HID readers through the exports: a fuzzer-chosen world of present HID
// interfaces (paths, report lengths, report IDs, detail sizes, walk and device
// failures), then a fuzzer-chosen sequence of the exports on it, with raw
// input reports of any length pushed into the devices' queues between the
// commands, so answers arrive whole, cut short, padded, stale or not at all.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::fuzz {
namespace {

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kProducts[] = {0xEE01, 0xEE02, 0xDD04, 0xDD02, 0x1234};

// Each choice consumes fuzzer input, so adding or reordering draws changes what a saved input
// means. The missing entry point is passed back because Run checks at the end that such a library
// was released.
void BuildWorld(FuzzedDataProvider& in, sim::SimHidWorld& world, bool* entryMissing) {
  // Absent once in 32 values. A provider that has run out returns the low end of a range, here 0,
  // so an empty input builds a world without the library.
  world.SetLibraryPresent(in.ConsumeIntegralInRange<int>(0, 31) != 0);
  *entryMissing = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  if (*entryMissing) {
    static const char* const kEntries[] = {"HidD_GetHidGuid", "HidD_GetAttributes",
                                           "HidD_GetPreparsedData", "HidP_GetCaps",
                                           "HidD_FreePreparsedData"};
    world.RemoveEntryPoint(in.PickValueInArray(kEntries));
  }
  const int devices = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < devices; ++i) {
    // One device in eight gets a raw path of up to 300 characters in place of one built from its
    // IDs, so the library also meets paths it cannot take apart.
    sim::SimHidDevice& d =
        in.ConsumeIntegralInRange<int>(0, 7) == 0
            ? world.AddDevice(in.ConsumeRandomLengthString(300))
            : world.AddDevice(in.ConsumeBool() ? kVendor : in.ConsumeIntegral<std::uint16_t>(),
                              in.PickValueInArray(kProducts),
                              in.ConsumeIntegralInRange<std::uint32_t>(0, 3), in.ConsumeBool());
    d.SetReportLengths(in.ConsumeIntegralInRange<std::uint16_t>(0, 72),
                       in.ConsumeIntegralInRange<std::uint16_t>(0, 72));
    d.SetInputReportId(Clean(in.ConsumeIntegral<std::uint8_t>()));
    d.SetInputPadding(Clean(in.ConsumeIntegral<std::uint8_t>()));
    // One byte selects two independent faults. The low four bits pick at most one failure of
    // opening or describing the device, and bits 4 and 5 pick a transfer fault. For example 0x21
    // gives FailOpen together with FailWriteAt, and 0x05 gives no fault at all.
    const std::uint8_t faults = in.ConsumeIntegral<std::uint8_t>();
    if ((faults & 0x0F) == 1) d.FailOpen();
    if ((faults & 0x0F) == 2) d.FailGetPreparsedData();
    if ((faults & 0x0F) == 3) d.FailGetCaps();
    if ((faults & 0x0F) == 4) d.FailFreePreparsedData();
    if ((faults & 0x30) == 0x10) d.FailReadAt(in.ConsumeIntegralInRange<std::uint32_t>(1, 6));
    if ((faults & 0x30) == 0x20) d.FailWriteAt(in.ConsumeIntegralInRange<std::uint32_t>(1, 6));
    if ((faults & 0x30) == 0x30) d.ShortWriteAt(in.ConsumeIntegralInRange<std::uint32_t>(1, 6));
    d.Model().SetAnswerToReset(CleanBytes(in, 40));
    // These are the same four bytes that Run sends as its fixed command, so keep the two in step
    // or the configured answers are rarely reached. The second answer may ask for 260 bytes, but
    // CleanAnswer cuts it to 255.
    d.Model().AddCardCommand(Bytes{0x00, 0xB0, 0x00, 0x00},
                             std::vector<Bytes>{CleanAnswer(in, 8), CleanAnswer(in, 260)});
  }
  // The values 0, 6 and 7 leave the device walk undisturbed, so at most one walk fault is set in a
  // world.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 1:
      world.FailClassDevs();
      break;
    case 2:
      // The index can lie at or past the last device, as there are 0 to 5 of them, so a fault may
      // also meet the end of the walk or never be reached.
      world.FailEnumAt(in.ConsumeIntegralInRange<std::uint32_t>(0, 5),
                       in.ConsumeBool() ? platform::kErrorNoMoreItems : sim::kErrorGenFailure);
      break;
    case 3:
      world.FailDetailAt(in.ConsumeIntegralInRange<std::uint32_t>(0, 5));
      break;
    case 4:
      world.ReportDetailSizeAt(in.ConsumeIntegralInRange<std::uint32_t>(0, 5),
                               in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 400)
                                                : in.ConsumeIntegral<std::uint32_t>());
      break;
    case 5:
      world.SizeQueryErrorAt(in.ConsumeIntegralInRange<std::uint32_t>(0, 5),
                             platform::kErrorNoMoreItems);
      break;
    default:
      break;
  }
}

// A path as the system reports it ends at its first NUL.
bool IsPresentPath(sim::SimHidWorld& world, const char* path) {
  for (std::size_t i = 0; i < world.DeviceCount(); ++i) {
    // Both sides are compared as C strings, so a stored path of "a", NUL, "b" matches "a", which
    // is all a caller can read back.
    if (std::strcmp(world.Device(i).Path().c_str(), path) == 0) return true;
  }
  return false;
}

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimHidWorld world;
  platform.AttachHid(&world);
  // Declared after the platform and the world, so it is destroyed before them and the simulated
  // platform is never in place with its parts already gone.
  sim::ScopedPlatform scoped(platform);
  bool entryMissing = false;
  BuildWorld(in, world, &entryMissing);
  OpenHandles handles;

  // TypeName takes at least one byte while any remain, so each pass shortens the input and the
  // loop ends.
  while (in.remaining_bytes() > 0) {
    const std::string name = TypeName(in);
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        // The -7 is a marker: a failed call must leave it in place, and a successful one must
        // replace it with a count from 0 to the number of devices.
        std::int32_t count = -7;
        const std::int32_t r = EnumReaders(name.c_str(), &count);
        FUZZ_REQUIRE(r == ZR_OK || r == ZR_E_DISCOVERY || r == ZR_E_ARGUMENT || r == ZR_NO_ANSWER, r);
        FUZZ_REQUIRE(r == ZR_OK ? count >= 0 && static_cast<std::size_t>(count) <= world.DeviceCount()
                                : count == -7,
                     count);
        break;
      }
      case 1: {
        std::int32_t status = -7;
        const std::int32_t r = GetReaderStatus(name.c_str(), &status);
        FUZZ_REQUIRE(r == ZR_OK || r == ZR_E_ARGUMENT || r == ZR_E_LIST_ARGUMENT, r);
        FUZZ_REQUIRE(r == ZR_OK ? status == ZR_STATUS_PRESENT || status == ZR_STATUS_ABSENT ||
                                      status == ZR_STATUS_UNKNOWN
                                : status == -7,
                     status);
        break;
      }
      case 2: {
        const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 1600);
        test::GuardedBuffer buf(capacity);
        std::uint32_t bufLen = in.ConsumeBool() ? static_cast<std::uint32_t>(capacity)
                                                : in.ConsumeIntegralInRange<std::uint32_t>(0, 1600);
        // The declared size may be smaller than the real buffer but never larger, since a write
        // within a size the caller overstated would be the caller's own overrun.
        if (bufLen > capacity) bufLen = static_cast<std::uint32_t>(capacity);
        const std::uint32_t declared = bufLen;
        std::int32_t count = -7;
        // If the call is given null and still reports paths, the walk below fails, because buf
        // holds only its 0x5A fill and memchr finds no NUL in it.
        const bool nullBuf = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const std::int32_t r = CT_EnumDeviceByType(name.c_str(), nullBuf ? nullptr : buf.Chars(),
                                                   &bufLen, &count);
        FUZZ_REQUIRE(buf.GuardIntact(), r);
        if (r == ZR_OK && count > 0) {
          // count paths back to back, each a present device's, within the size.
          FUZZ_REQUIRE(bufLen == declared, bufLen);
          std::size_t at = 0;
          for (std::int32_t i = 0; i < count; ++i) {
            // The search covers only what is left of the buffer. For "ab", NUL, "c", NUL the
            // offset goes 0, 3, 5; a path that lacks its NUL gives a null end and breaks the
            // invariant.
            const void* end = std::memchr(buf.Chars() + at, '\0', capacity - at);
            FUZZ_REQUIRE(end != nullptr, i);
            FUZZ_REQUIRE(IsPresentPath(world, buf.Chars() + at), i);
            at = static_cast<std::size_t>(static_cast<const char*>(end) - buf.Chars()) + 1;
          }
        } else if (r == ZR_SW_BUFFER_TOO_SMALL) {
          // The size handed back must allow at least 260 bytes per path, so 2 devices need 520 or
          // more, and nothing may be written to the buffer.
          FUZZ_REQUIRE(count > 0 && bufLen >= static_cast<std::uint32_t>(count) * 260u, bufLen);
          FUZZ_REQUIRE(buf.AllEqual(0, capacity, 0x5A), r);
        } else {
          FUZZ_REQUIRE(r == ZR_OK || r == ZR_E_DISCOVERY || r == ZR_E_LIST_ARGUMENT ||
                           r == ZR_NO_ANSWER,
                       r);
          // This also covers success with a count of 0: buffer and size must both be as the caller
          // left them.
          FUZZ_REQUIRE(buf.AllEqual(0, capacity, 0x5A) && bufLen == declared, r);
        }
        break;
      }
      case 3:
      case 4: {
        ReaderHandle h = 0;
        if (in.ConsumeBool()) {
          h = CT_open(name.c_str());
        } else {
          // Half of the draws, when there is a device, name a present path exactly; random text
          // would almost never hit one.
          std::string path = world.DeviceCount() > 0 && in.ConsumeBool()
                                 ? world.Device(in.ConsumeIntegralInRange<std::size_t>(
                                                    0, world.DeviceCount() - 1))
                                       .Path()
                                 : in.ConsumeRandomLengthString(64);
          h = CT_OpenByPath(name.c_str(), path.c_str());
        }
        // Zero means that nothing was opened. Opening the same device again may return a handle
        // already held, which Opened counts rather than rejects.
        if (h != 0) handles.Opened(h);
        break;
      }
      case 5: {
        if (world.DeviceCount() == 0) break;
        sim::SimHidDevice& d =
            world.Device(in.ConsumeIntegralInRange<std::size_t>(0, world.DeviceCount() - 1));
        // Up to 80 bytes, while the configured report lengths stop at 72, so a queued report can
        // be longer than the device declares as well as shorter.
        d.QueueInputReport(CleanBytes(in, 80));
        break;
      }
      case 6:
      case 7: {
        const ReaderHandle h = handles.Pick(in);
        const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
        test::GuardedBuffer resp(capacity, 0x5A);
        std::uint8_t respLen = capacity;
        std::int32_t r;
        if (in.ConsumeBool()) {
          Bytes cmd = in.ConsumeBool() ? Bytes{0x00, 0xB0, 0x00, 0x00} : in.ConsumeBytes<std::uint8_t>(
                                                                         in.ConsumeIntegralInRange<std::size_t>(0, 260));
          const std::uint32_t len = cmd.empty() ? 0 : static_cast<std::uint32_t>(cmd.size());
          r = ICC_tsi_api(h, len, cmd.empty() ? nullptr : cmd.data(), &respLen, resp.Data());
          // Lengths run from 0 to 260 here, so this means 0 or 256. Such a command must be turned
          // down with length and buffer untouched, on open and unknown handles alike, so it leaves
          // before the checks below.
          if (len % 256 == 0) {
            FUZZ_REQUIRE(r == ZR_NO_ANSWER || r == ZR_SW_MISSING_ARGUMENT, r);
            FUZZ_REQUIRE(respLen == capacity && resp.AllEqual(0, capacity, 0x5A), respLen);
            break;
          }
        } else {
          r = ICC_reset(h, &respLen, resp.Data());
        }
        // An unknown handle must be refused before anything is written, so even the length keeps
        // its value.
        if (!handles.IsOpen(h)) {
          FUZZ_REQUIRE(r == ZR_SW_MISSING_ARGUMENT, r);
          FUZZ_REQUIRE(respLen == capacity && resp.AllEqual(0, capacity, 0x5A), respLen);
        } else if (capacity == 0 && r == ZR_SW_MISSING_ARGUMENT) {
          // With no room at all the call may be refused on an open reader too. There are no bytes
          // to inspect, only the length.
          FUZZ_REQUIRE(respLen == 0, respLen);
        } else {
          CheckDeviceAnswer(r, respLen, resp);
        }
        break;
      }
      case 8: {
        const ReaderHandle h = handles.Pick(in);
        const std::int32_t r = CT_reset(h);
        FUZZ_REQUIRE(handles.IsOpen(h) ? r >= 0 && r <= 0xFFFF : r == ZR_SW_MISSING_ARGUMENT, r);
        break;
      }
      case 9: {
        const ReaderHandle h = handles.Pick(in);
        const std::int32_t r = CT_close(h);
        // The expected result is read from the model before Closed changes it, so a second close
        // of a handle counted once must fail.
        FUZZ_REQUIRE(r == (handles.IsOpen(h) ? ZR_OK : ZR_CLOSE_FAILED), r);
        if (r == ZR_OK) handles.Closed(h);
        break;
      }
    }
  }
  // The counters below are only meaningful after this, because a reader still open rightly holds
  // its system handle.
  handles.CloseAll();
  FUZZ_REQUIRE(platform.OpenHandleCount() == 0, static_cast<long long>(platform.OpenHandleCount()));
  FUZZ_REQUIRE(world.OpenSets() == 0, static_cast<long long>(world.OpenSets()));
  FUZZ_REQUIRE(world.OutstandingPreparsedData() == 0,
               static_cast<long long>(world.OutstandingPreparsedData()));
  FUZZ_REQUIRE(world.WrongEntryCalls() == 0, static_cast<long long>(world.WrongEntryCalls()));
  // A library without all five entry points is released again by every
  // reader that loaded it (a complete one stays loaded by design).
  if (entryMissing) FUZZ_REQUIRE(world.LibraryReferences() == 0, world.LibraryReferences());
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

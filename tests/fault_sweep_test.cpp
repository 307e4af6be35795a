// The fault sweep: every flow of every transport is run again and again with
// the k-th platform call or library allocation failing (k = 1, 2, ...) until a
// run deals no fault. Each run must end in one of the flow's documented
// results, leave no handle, file, device information set or preparsed data
// behind, register exactly the readers it reports, and write nothing past a
// caller's capacity. The sweep runs once with plain failures and once with
// short counts, and prints the table it measured.
//
// The flows call the registry operations that the exports forward to
// unchanged, on a registry of their own, so the count of registered readers
// can be checked after every run.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "exports/reader_registry.h"
#include "platform/sim/fault_platform.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_pcsc.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "platform/sim/sim_token.h"
#include "support/guarded.h"
#include "support/temp_dir.h"

namespace {
// The fault backend of the running sweep; while set, every non-throwing
// allocation (the only form the library uses) is a fault point too. The
// storage comes from the ordinary operator new, so the ordinary deletes
// release it.
zelvar::sim::FaultPlatform* g_allocationFaults = nullptr;

bool AllocationFails() {
  return g_allocationFaults != nullptr && g_allocationFaults->TakeFaultPoint("operator new");
}
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (AllocationFails()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (AllocationFails()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace zelvar {
namespace {

using sim::FaultPlatform;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kSelectData = {0x6F, 0x10, 0x84, 0x0E, 0xA0, 0x00, 0x00, 0x00,
                           0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
const Bytes kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00};
constexpr std::size_t kCardFileSize = 10656;

// The card every device-backed reader of the world holds: it answers SELECT
// through a GET RESPONSE.
void InsertCard(sim::DeviceModel& model) {
  model.AddCardCommandWithGetResponse(kSelect, kSelectData, 0x9000);
  model.SetAnswerToReset(kAtr);
}

// The world of one run: the simulated system with a KR450 (and a reader of
// another model), a reader on COM1, token 0 of the token driver, a card file
// Quendaris1, a PC/SC reader with a card, and the fault backend in front of it
// all.
struct World {
  World() {
    sim.AttachHid(&hid);
    InsertCard(hid.AddDevice(kVendor, kPidKr450, 1).Model());
    hid.AddDevice(kVendor, 0xDD04, 2);  // another model, skipped by the walk
    InsertCard(serial.AddPort("COM1").Model());
    sim.Attach(&serial);
    InsertCard(token.AddDevice(0).Model());
    sim.Attach(&token);
    sim::SimPcscReader& reader = pcsc.AddReader(kPcscReader);
    reader.InsertCard(kAtr);
    reader.Card().AddCardCommandWithGetResponse(kSelect, kSelectData, 0x9000);
    sim.AttachPcsc(&pcsc);
  }
  static constexpr const char* kPcscReader = "Sweep Reader 00";
  sim::SimPlatform sim;
  sim::SimHidWorld hid;
  sim::SimSerialWorld serial{sim};
  sim::SimTokenDriver token;
  sim::SimPcscService pcsc;
  FaultPlatform fault{sim};
  sim::ScopedPlatform scoped{fault};
  ReaderRegistry registry;
};

// How a run ended: its result, and the first invariant it broke.
struct Outcome {
  std::int32_t result = 0;
  std::string broken;  // the first invariant the run broke, empty when none
  void Break(const std::string& what) {
    if (broken.empty()) broken = what;
  }
};

struct Flow {
  const char* transport;
  const char* name;
  // Runs with faults off before the sweep's fault is armed; answers the
  // handle of the reader the flow works on (0 for none).
  std::function<ReaderHandle(World&)> prepare;
  // The faulted call, its result and the checks of its outputs (a run in
  // which the fault was never dealt must end in the flow's success).
  std::function<void(World&, ReaderHandle, Outcome&)> run;
  // Readers registered after the run, given the result.
  std::function<std::uint32_t(std::int32_t result, ReaderHandle prepared)> registered;
};

ReaderHandle OpenKr450(World& w) { return w.registry.OpenReader("KR4501"); }
ReaderHandle OpenCard(World& w) { return w.registry.OpenReader("PALIMOR1"); }
ReaderHandle Nothing(World&) { return 0; }

std::uint32_t OneIfOpened(std::int32_t result, ReaderHandle) { return result != 0 ? 1u : 0u; }
std::uint32_t StaysOpen(std::int32_t, ReaderHandle) { return 1; }
std::uint32_t NoneLeft(std::int32_t, ReaderHandle) { return 0; }
std::uint32_t OpenUnlessClosed(std::int32_t result, ReaderHandle) { return result == 0 ? 0u : 1u; }

// An open by name or path: the handle or 0.
Flow OpenFlow(const char* transport, const char* name,
              std::function<ReaderHandle(World&)> open, ReaderHandle cleanHandle) {
  return Flow{transport, name, Nothing,
              [open, cleanHandle](World& w, ReaderHandle, Outcome& o) {
                o.result = open(w);
                if (o.result != 0 && cleanHandle != 0 && o.result != cleanHandle) {
                  o.Break("opened under another handle");
                }
                if (!w.fault.Fired() && o.result == 0) o.Break("the fault-free open failed");
              },
              OneIfOpened};
}

// A command export with a caller's buffer of `capacity` bytes: either the
// clean answer whole, or the failure with *respLen = 0 and the buffer cleared.
// `untouchedFailure` is the software card's failure, which leaves both as
// they were.
//
// A token's pieces may hold any number of bytes, so a piece that the driver
// reports one byte short is a smaller piece to the reader, and the answer
// the pieces make up is whatever they carry: for such a run only the bounds
// are checked.
void CheckAnswer(Outcome& o, const FaultPlatform& fault, std::int32_t result, std::uint8_t respLen,
                 const test::GuardedBuffer& resp, std::uint8_t capacity, std::int32_t cleanSw,
                 const Bytes& cleanData, std::int32_t failure, bool untouchedFailure) {
  o.result = result;
  if (!resp.GuardIntact()) o.Break("wrote past the capacity");
  const bool shortPiece = fault.Fired() && fault.CurrentMode() == FaultPlatform::Mode::kShortCount &&
                          fault.FiredAt() == "DeviceIoControl";
  if (!fault.Fired() && result != cleanSw) o.Break("the fault-free run failed");
  if (shortPiece) {
    if (result < 0 || result > 0xFFFF || respLen > capacity ||
        !resp.AllEqual(respLen, capacity, 0x00)) {
      o.Break("a short piece broke the answer's bounds");
    }
  } else if (result == cleanSw) {
    if (respLen != cleanData.size() ||
        !std::equal(cleanData.begin(), cleanData.end(), resp.Data())) {
      o.Break("answer differs from the device's");
    }
  } else if (result == failure) {
    if (untouchedFailure ? (respLen != capacity || !resp.AllEqual(0, capacity, 0x5A))
                         : (respLen != 0 || !resp.AllEqual(0, capacity, 0x00))) {
      o.Break("failure left the caller's buffer in another state");
    }
  } else {
    o.Break("result " + std::to_string(result) + " outside the documented set");
  }
}

// The flows on one open device-backed reader: the three command exports and
// the close.
void AddCommandFlows(std::vector<Flow>& flows, const char* transport,
                     std::function<ReaderHandle(World&)> open) {
  flows.push_back(Flow{transport, "ICC_tsi_api (GET RESPONSE chain)", open,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         test::GuardedBuffer resp(40);
                         std::uint8_t len = 40;
                         const std::int32_t r = w.registry.TransmitToCard(
                             h, static_cast<std::uint8_t>(kSelect.size()), kSelect.data(), &len,
                             resp.Data());
                         CheckAnswer(o, w.fault, r, len, resp, 40, 0x9000, kSelectData, ZR_NO_ANSWER, false);
                       },
                       StaysOpen});
  flows.push_back(Flow{transport, "ICC_reset", open,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         test::GuardedBuffer resp(32);
                         std::uint8_t len = 32;
                         const std::int32_t r = w.registry.ResetReaderCard(h, &len, resp.Data());
                         CheckAnswer(o, w.fault, r, len, resp, 32, 0x9000, kAtr, ZR_NO_ANSWER, false);
                       },
                       StaysOpen});
  flows.push_back(Flow{transport, "CT_reset", open,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         o.result = w.registry.ResetReader(h);
                         if (!w.fault.Fired() && o.result != 0x9000) o.Break("the fault-free run failed");
                         if (o.result != 0x9000 && o.result != ZR_NO_ANSWER) {
                           o.Break("result outside the documented set");
                         }
                       },
                       StaysOpen});
  flows.push_back(Flow{transport, "CT_close", open,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         o.result = w.registry.CloseReader(h);
                         if (!w.fault.Fired() && o.result != 0) o.Break("the fault-free run failed");
                         if (o.result != 0 && o.result != ZR_CLOSE_FAILED) {
                           o.Break("result outside the documented set");
                         }
                       },
                       OpenUnlessClosed});
}

// Counting and listing on a reader type that can do neither: Reader's
// defaults, or the no-memory codes, with nothing written.
void AddCountAndListFlows(std::vector<Flow>& flows, const char* transport, const char* typeName);

// The three queries of a reader type that cannot count or list and cannot
// tell presence.
void AddDefaultQueryFlows(std::vector<Flow>& flows, const char* transport, const char* typeName) {
  flows.push_back(Flow{transport, "GetReaderStatus", Nothing,
                       [typeName](World& w, ReaderHandle, Outcome& o) {
                         std::int32_t status = -7;
                         o.result = w.registry.QueryReaderStatus(typeName, &status);
                         if (!w.fault.Fired() && status != ZR_STATUS_UNKNOWN) o.Break("the fault-free run failed");
                         if (!(o.result == 0 && status == ZR_STATUS_UNKNOWN) &&
                             !(o.result == ZR_E_ARGUMENT && status == -7)) {
                           o.Break("result " + std::to_string(o.result) + ", status " +
                                   std::to_string(status));
                         }
                       },
                       NoneLeft});
  AddCountAndListFlows(flows, transport, typeName);
}

void AddCountAndListFlows(std::vector<Flow>& flows, const char* transport, const char* typeName) {
  flows.push_back(Flow{transport, "EnumReaders", Nothing,
                       [typeName](World& w, ReaderHandle, Outcome& o) {
                         std::int32_t count = -7;
                         o.result = w.registry.CountReaders(typeName, &count);
                         if (!w.fault.Fired() && o.result != ZR_NO_ANSWER) o.Break("the fault-free run failed");
                         if ((o.result != ZR_NO_ANSWER && o.result != ZR_E_ARGUMENT) ||
                             count != -7) {
                           o.Break("count written");
                         }
                       },
                       NoneLeft});
  flows.push_back(Flow{transport, "CT_EnumDeviceByType", Nothing,
                       [typeName](World& w, ReaderHandle, Outcome& o) {
                         std::uint32_t bufLen = 0;
                         std::int32_t count = -7;
                         o.result = w.registry.ListReaderPaths(typeName, nullptr, &bufLen, &count);
                         if (!w.fault.Fired() && o.result != ZR_NO_ANSWER) o.Break("the fault-free run failed");
                         if ((o.result != ZR_NO_ANSWER && o.result != ZR_E_LIST_ARGUMENT) ||
                             count != -7 || bufLen != 0) {
                           o.Break("output written");
                         }
                       },
                       NoneLeft});
}

// The three queries of a reader type that finds its devices by discovery and
// has one present, `listed`: presence of `statusName`, the count and the list
// of `countName`'s devices, or a failure that writes nothing.
void AddDiscoveryFlows(std::vector<Flow>& flows, const char* transport, const char* statusName,
                       const char* countName, const std::string& listed) {
  flows.push_back(Flow{transport, "GetReaderStatus", Nothing,
                       [statusName](World& w, ReaderHandle, Outcome& o) {
                         std::int32_t status = -7;
                         o.result = w.registry.QueryReaderStatus(statusName, &status);
                         if (!w.fault.Fired() && status != ZR_STATUS_PRESENT) o.Break("the fault-free run failed");
                         // Discovery that fails must say so (500), never "absent";
                         // no memory for the reader is 10 with the status untouched.
                         if (!(o.result == 0 && (status == ZR_STATUS_PRESENT ||
                                                 status == ZR_STATUS_UNKNOWN)) &&
                             !(o.result == ZR_E_ARGUMENT && status == -7)) {
                           o.Break("result " + std::to_string(o.result) + ", status " +
                                   std::to_string(status));
                         }
                       },
                       NoneLeft});
  flows.push_back(Flow{transport, "EnumReaders", Nothing,
                       [countName](World& w, ReaderHandle, Outcome& o) {
                         std::int32_t count = -7;
                         o.result = w.registry.CountReaders(countName, &count);
                         if (!w.fault.Fired() && count != 1) o.Break("the fault-free run failed");
                         if (!(o.result == 0 && count == 1) &&
                             !((o.result == ZR_E_DISCOVERY || o.result == ZR_E_ARGUMENT) &&
                               count == -7)) {
                           o.Break("count " + std::to_string(count));
                         }
                       },
                       NoneLeft});
  flows.push_back(Flow{transport, "CT_EnumDeviceByType", Nothing,
                       [countName, listed](World& w, ReaderHandle, Outcome& o) {
                         test::GuardedBuffer buf(260);
                         std::uint32_t bufLen = 260;
                         std::int32_t count = -7;
                         o.result = w.registry.ListReaderPaths(countName, buf.Chars(), &bufLen, &count);
                         if (!w.fault.Fired() && o.result != 0) o.Break("the fault-free run failed");
                         if (!buf.GuardIntact()) o.Break("wrote past the capacity");
                         if (o.result == 0) {
                           if (count != 1 || bufLen != 260 || listed != buf.Chars()) {
                             o.Break("list differs from the present devices");
                           }
                         } else if ((o.result != ZR_E_DISCOVERY && o.result != ZR_E_LIST_ARGUMENT) ||
                                    count != -7 || bufLen != 260 || !buf.AllEqual(0, 260, 0x5A)) {
                           o.Break("failure wrote an output");
                         }
                       },
                       NoneLeft});
}

std::vector<Flow> Flows() {
  std::vector<Flow> flows;
  const std::string kr450Path = sim::SimHidWorld::InterfacePath(kVendor, kPidKr450, 1);

  // ---- HID -----------------------------------------------------------------
  flows.push_back(OpenFlow("HID", "open by name", OpenKr450, 0));
  flows.push_back(OpenFlow("HID", "open by path",
                           [kr450Path](World& w) {
                             return w.registry.OpenReaderByPath("KR450", kr450Path.c_str());
                           },
                           0));
  AddCommandFlows(flows, "HID", OpenKr450);
  AddDiscoveryFlows(flows, "HID", "KR4501", "KR450", kr450Path);

  // ---- Serial port ----------------------------------------------------------------
  const auto openCom1 = [](World& w) { return w.registry.OpenReader("COM1"); };
  flows.push_back(OpenFlow("serial", "open by name", openCom1, 0));
  flows.push_back(OpenFlow("serial", "open by path",
                           [](World& w) { return w.registry.OpenReaderByPath("COM1", "COM1"); }, 0));
  AddCommandFlows(flows, "serial", openCom1);
  AddDefaultQueryFlows(flows, "serial", "COM1");

  // ---- Token driver -----------------------------------------------------------------
  const auto openQhv1 = [](World& w) { return w.registry.OpenReader("QHV1"); };
  flows.push_back(OpenFlow("token", "open by name", openQhv1, 0));
  flows.push_back(OpenFlow("token", "open by path",
                           [](World& w) { return w.registry.OpenReaderByPath("QHV", "1"); }, 0));
  AddCommandFlows(flows, "token", openQhv1);
  AddDefaultQueryFlows(flows, "token", "QHV1");

  // ---- Software card -----------------------------------------------------------
  flows.push_back(OpenFlow("soft card", "open by name", OpenCard, 101));
  flows.push_back(OpenFlow("soft card", "open by path",
                           [](World& w) { return w.registry.OpenReaderByPath("PALIMOR", "1"); },
                           101));
  flows.push_back(Flow{"soft card", "ICC_reset", OpenCard,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         test::GuardedBuffer resp(32);
                         std::uint8_t len = 32;
                         const std::int32_t r = w.registry.ResetReaderCard(h, &len, resp.Data());
                         CheckAnswer(o, w.fault, r, len, resp, 32, 0x9000, kAtr, ZR_SW_NO_ANSWER_TO_RESET,
                                     true);
                       },
                       StaysOpen});
  flows.push_back(Flow{"soft card", "ICC_tsi_api", OpenCard,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         test::GuardedBuffer resp(16);
                         std::uint8_t len = 16;
                         o.result = w.registry.TransmitToCard(
                             h, static_cast<std::uint8_t>(kSelect.size()), kSelect.data(), &len,
                             resp.Data());
                         if (o.result != ZR_NO_ANSWER || len != 16 || !resp.AllEqual(0, 16, 0x5A) ||
                             !resp.GuardIntact()) {
                           o.Break("the software card touched a command's buffers");
                         }
                       },
                       StaysOpen});
  flows.push_back(Flow{"soft card", "CT_reset", OpenCard,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         o.result = w.registry.ResetReader(h);
                         if (o.result != 0x9000) o.Break("result outside the documented set");
                       },
                       StaysOpen});
  flows.push_back(Flow{"soft card", "CT_close", OpenCard,
                       [](World& w, ReaderHandle h, Outcome& o) {
                         o.result = w.registry.CloseReader(h);
                         if (!w.fault.Fired() && o.result != 0) o.Break("the fault-free run failed");
                         if (o.result != 0) o.Break("result outside the documented set");
                       },
                       OpenUnlessClosed});
  flows.push_back(Flow{"soft card", "GetReaderStatus", Nothing,
                       [](World& w, ReaderHandle, Outcome& o) {
                         std::int32_t status = -7;
                         o.result = w.registry.QueryReaderStatus("PALIMOR1", &status);
                         if (!w.fault.Fired() && status != ZR_STATUS_PRESENT) o.Break("the fault-free run failed");
                         // An existence test the system fails reads as "absent".
                         if (!(o.result == 0 &&
                               (status == ZR_STATUS_PRESENT || status == ZR_STATUS_ABSENT)) &&
                             !(o.result == ZR_E_ARGUMENT && status == -7)) {
                           o.Break("result " + std::to_string(o.result) + ", status " +
                                   std::to_string(status));
                         }
                       },
                       NoneLeft});
  AddCountAndListFlows(flows, "soft card", "PALIMOR1");

  // ---- PC/SC ------------------------------------------------------------------------
  const auto openPcsc1 = [](World& w) { return w.registry.OpenReader("PCSC1"); };
  flows.push_back(OpenFlow("PC/SC", "open by name", openPcsc1, 0));
  flows.push_back(OpenFlow("PC/SC", "open by path",
                           [](World& w) {
                             return w.registry.OpenReaderByPath("PCSC", World::kPcscReader);
                           },
                           0));
  AddCommandFlows(flows, "PC/SC", openPcsc1);
  AddDiscoveryFlows(flows, "PC/SC", "PCSC1", "PCSC", World::kPcscReader);
  return flows;
}

// One row of the table.
struct Row {
  std::string flow;
  std::uint64_t points = 0;  // fault points the clean run passes
  std::vector<std::string> findings;
};

class FaultSweepTest : public ::testing::TestWithParam<FaultPlatform::Mode> {
 protected:
  void SetUp() override {
    Bytes card(kCardFileSize, 0x00);
    card[0] = 0x00;
    card[1] = static_cast<std::uint8_t>(kAtr.size());
    std::copy(kAtr.begin(), kAtr.end(), card.begin() + 2);
    test::WriteBytes("Quendaris1", card);
  }
  test::TempDirectory dir_;
};

// A run that deals no fault is the last of a flow; this many runs of one flow
// mean the sweep itself never ends.
constexpr std::uint64_t kMaxRuns = 2000;

Row Sweep(const Flow& flow, FaultPlatform::Mode mode) {
  Row row;
  row.flow = std::string(flow.transport) + ": " + flow.name;
  for (std::uint64_t k = 1; k <= kMaxRuns; ++k) {
    World w;
    const ReaderHandle prepared = flow.prepare(w);
    std::uint32_t expected = prepared != 0 ? 1u : 0u;
    if (w.registry.Readers().Count() != expected) {
      row.findings.push_back("the preparation did not open its reader");
      return row;
    }
    Outcome o;
    w.fault.FailAt(k, mode);
    g_allocationFaults = &w.fault;
    flow.run(w, prepared, o);
    g_allocationFaults = nullptr;
    w.fault.Disarm();
    const bool fired = w.fault.Fired();
    const std::string at = fired ? " (fault " + std::to_string(k) + " at " + w.fault.FiredAt() + ")"
                                 : " (clean run)";

    expected = flow.registered(o.result, prepared);
    if (w.registry.Readers().Count() != expected) {
      o.Break(std::to_string(w.registry.Readers().Count()) + " readers registered, " +
              std::to_string(expected) + " expected");
    }
    // Close what is registered, faults off, and look for what was left.
    if (w.registry.Readers().Count() > 0) {
      const ReaderHandle h = prepared != 0 ? prepared : o.result;
      while (w.registry.Readers().Count() > 0 && w.registry.CloseReader(h) == 0) {
      }
      if (w.registry.Readers().Count() != 0) o.Break("a registered reader could not be closed");
    }
    if (w.sim.OpenHandleCount() != 0) o.Break("a handle was left open");
    if (w.fault.OpenFiles() != 0) o.Break("a card file was left open");
    if (w.hid.OpenSets() != 0) o.Break("a device information set was left");
    if (w.hid.OutstandingPreparsedData() != 0) o.Break("preparsed data were left");
    if (w.pcsc.OpenConnections() != 0) o.Break("a PC/SC connection was left");
    if (w.pcsc.OpenContexts() != 0) o.Break("a PC/SC context was left");
    if (w.pcsc.LibraryReferences() != 0) o.Break("the PC/SC library was left loaded");
    // A HID library without one of its entry points is released again (a
    // complete one stays loaded by its reader, by design).
    if (prepared == 0 && w.fault.FiredAt() == "GetProcAddress" && w.hid.LibraryReferences() != 0) {
      o.Break("the HID library was left loaded");
    }
    if (!o.broken.empty()) row.findings.push_back(o.broken + at);
    if (!fired) {
      row.points = k - 1;
      return row;
    }
  }
  row.findings.push_back("no clean run within " + std::to_string(kMaxRuns) + " runs");
  return row;
}

std::string ModeName(const ::testing::TestParamInfo<FaultPlatform::Mode>& mode) {
  return mode.param == FaultPlatform::Mode::kFailure ? "Failures" : "ShortCounts";
}

TEST_P(FaultSweepTest, EveryFlowEndsInADocumentedStateAtEveryFaultPoint) {
  const FaultPlatform::Mode mode = GetParam();
  std::printf("\nfault sweep (%s):\n  %-45s %6s  %s\n",
              mode == FaultPlatform::Mode::kFailure ? "failures" : "short counts", "flow",
              "points", "findings");
  std::uint64_t total = 0;
  for (const Flow& flow : Flows()) {
    const Row row = Sweep(flow, mode);
    total += row.points;
    std::printf("  %-45s %6llu  %zu\n", row.flow.c_str(),
                static_cast<unsigned long long>(row.points), row.findings.size());
    for (const std::string& finding : row.findings) ADD_FAILURE() << row.flow << ": " << finding;
  }
  std::printf("  %-45s %6llu\n", "all flows", static_cast<unsigned long long>(total));
  // The HID open alone passes the library load, the walk and the device's
  // capabilities: a sweep that counts fewer points has lost its fault backend.
  EXPECT_GT(total, 50u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweepTest,
                         ::testing::Values(FaultPlatform::Mode::kFailure,
                                           FaultPlatform::Mode::kShortCount),
                         ModeName);

}  // namespace
}  // namespace zelvar

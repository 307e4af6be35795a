// The PC/SC reader through the exports: a simulated PC/SC service with up to
// four readers of fuzzer-chosen names (any bytes but NUL, of any length), each
// with or without a card of a fuzzer-chosen ATR answering a fuzzer-chosen
// chain (bare 61 xx links included), and a sequence of opens, commands,
// resets, card removals and insertions, service stops and failing calls. A
// command without a fault is checked against a model of the chain; every call
// against the documented set, the caller's buffers and their guards; at the
// end nothing may be left connected, established or loaded.
#include <algorithm>

#include "fuzz_support.h"
#include "platform/sim/sim_pcsc.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::fuzz {
namespace {

// The result Expected gives when the last link of a chain is a bare 61 xx, so that the fetch it
// invites finds nothing.
constexpr std::int32_t kNothingWaiting = 0x6F00;
constexpr std::int32_t kUnknownCommand = 0x6D00;

// The close case compares against "SCardDisconnect" by text, so a name changed here must be
// changed there too.
const char* const kCalls[] = {"SCardEstablishContext", "SCardListReaders", "SCardGetStatusChange",
                              "SCardConnect",          "SCardReconnect",   "SCardStatus",
                              "SCardTransmit",         "SCardDisconnect",  "SCardReleaseContext",
                              "PcscLoadLibrary"};
const platform::PcscResult kErrors[] = {
    platform::kScardFCommError,          platform::kScardENoService,
    platform::kScardEInvalidHandle,      platform::kScardWRemovedCard,
    platform::kScardEReaderUnavailable,  platform::kScardEInsufficientBuffer,
    platform::kScardENoReadersAvailable, platform::kScardETimeout,
    platform::kScardEUnknownReader};

// The target's own record of what it gave a simulated reader, from which results are predicted.
// Models are stored in the order the readers were added, and enumeration is checked against that
// order. A type name PCSC1 means index 0.
struct ReaderModel {
  std::string name;
  Bytes command;
  std::vector<Bytes> chain;
  Bytes atr;
};

std::string ReaderName(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(300);
  // Names travel as C strings, so an embedded NUL would cut them short and break the comparison
  // with the model: "a", NUL, "b" becomes "ab". A name left empty becomes "R".
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  return name.empty() ? std::string("R") : name;
}

// What ICC_tsi_api must give for the command on a card that answers `chain`.
std::int32_t Expected(const std::vector<Bytes>& chain, std::uint8_t capacity, Bytes* data) {
  // Cleared first, so that each early return leaves no data and the caller's comparison then
  // demands a response length of 0.
  data->clear();
  for (std::size_t link = 0;; ++link) {
    // The fallback 6F 00 serves only an empty chain: the loop returns at the last link before it
    // could step past the end.
    const Bytes answer = link < chain.size() ? chain[link] : Bytes{0x6F, 0x00};
    // Fewer than two bytes cannot hold a status word.
    if (answer.size() < 2) return ZR_NO_ANSWER;
    // Only a bare 61 xx leads on to the next link. With the chain 61 10, then 01 02 90 00, the
    // first is skipped and the second gives the data 01 02 and the result 0x9000. An answer that
    // carries data before a 61 xx is final and returned with that status.
    if (answer.size() == 2 && answer[0] == 0x61) {
      if (link + 1 >= chain.size()) return kNothingWaiting;
      continue;
    }
    // Data that does not fit is not cut down: 6 bytes carry 4 of data, so a capacity of 3 gives
    // ZR_NO_ANSWER and no data.
    if (answer.size() - 2 > capacity) return ZR_NO_ANSWER;
    data->assign(answer.begin(), answer.end() - 2);
    return answer[answer.size() - 2] * 256 + answer[answer.size() - 1];
  }
}

void Run(FuzzedDataProvider& in) {
  sim::SimPlatform platform;
  sim::SimPcscService service;
  platform.AttachPcsc(&service);
  sim::ScopedPlatform scoped(platform);

  std::vector<ReaderModel> models;
  const int readers = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < readers; ++i) {
    ReaderModel model;
    model.name = ReaderName(in);
    // A repeated name adds neither reader nor model, so models can hold fewer entries than the
    // number drawn; later code must use its size.
    if (service.Reader(model.name) != nullptr) continue;  // names are unique in a service
    model.command = CleanBytes(in, 255);
    if (model.command.empty()) model.command.push_back(0x80);
    // Setting the top bit turns a first byte of 0x00 into 0x80. The card would otherwise have two
    // meanings for one command, and Expected could not predict which one answers.
    model.command[0] = static_cast<std::uint8_t>(model.command[0] | 0x80u);  // never a GET RESPONSE
    const int links = in.ConsumeIntegralInRange<int>(1, 3);
    for (int l = 0; l < links; ++l) {
      model.chain.push_back(in.ConsumeIntegralInRange<int>(0, 2) == 0
                                ? Bytes{0x61, Clean(in.ConsumeIntegral<std::uint8_t>())}
                                : CleanAnswer(in, 255));
    }
    model.atr = CleanBytes(in, platform::kScardMaxAtrLength);
    sim::SimPcscReader& reader = service.AddReader(model.name);
    // The commands are set even when no card goes in now, so that a card inserted later answers as
    // the model says.
    reader.Card().AddCardCommand(model.command, model.chain);
    if (in.ConsumeBool()) {
      reader.InsertCard(model.atr, in.ConsumeIntegralInRange<std::uint32_t>(1, 3));
    }
    models.push_back(model);
  }

  OpenHandles handles;
  // The model of the reader each open handle is connected to.
  std::map<ReaderHandle, std::size_t> connectedTo;
  // Whether a handle's connection knows the card now in its reader (it was
  // made, or reset, since that card went in).
  std::map<ReaderHandle, bool> fresh;
  // Mirrors the service state and must change together with SetServiceRunning, as it decides which
  // results are predictable.
  bool running = true;
  while (in.remaining_bytes() > 0) {
    // Now and then a call of the service fails for one export.
    const bool faulted = in.ConsumeIntegralInRange<int>(0, 5) == 0;
    const std::string call = faulted ? in.PickValueInArray(kCalls) : "";
    // The fault is set before the export and cleared at the bottom of the loop, so it covers one
    // pass, including cases that make several calls.
    if (faulted) service.FailCall(call, in.PickValueInArray(kErrors));
    const std::size_t index =
        models.empty() ? 0 : in.ConsumeIntegralInRange<std::size_t>(0, models.size() - 1);
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0:
      case 1: {
        const bool byPath = in.ConsumeBool() && !models.empty();
        // Type names count from 1, so index 0 is PCSC1. Without readers this still asks for PCSC1,
        // which must not open.
        const std::string typeName = "PCSC" + std::to_string(index + 1);
        const ReaderHandle h = byPath ? CT_OpenByPath("PCSC", models[index].name.c_str())
                                      : CT_open(typeName.c_str());
        if (h != 0) {
          // Each open must bring a handle not already held, unlike HID devices, which may share
          // one. This also has to precede the line that computes models.size() - 1, which would
          // wrap around with no readers.
          FUZZ_REQUIRE(!models.empty() && !handles.IsOpen(h), h);
          handles.Opened(h);
          connectedTo[h] = byPath ? index : std::min(index, models.size() - 1);
          fresh[h] = true;
        }
        break;
      }
      case 2:
      case 3: {
        const ReaderHandle h = handles.Pick(in);
        const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
        test::GuardedBuffer resp(capacity);
        std::uint8_t respLen = capacity;
        // The map is indexed only for open handles, because operator[] would add an entry for an
        // unknown one. The pointer stays valid since models no longer grows after setup.
        const ReaderModel* model = handles.IsOpen(h) ? &models[connectedTo[h]] : nullptr;
        const Bytes command = model != nullptr && in.ConsumeBool() ? model->command : CleanBytes(in, 8);
        if (command.empty()) break;
        const std::int32_t r = ICC_tsi_api(h, static_cast<std::uint32_t>(command.size()),
                                           command.data(), &respLen, resp.Data());
        if (model == nullptr) {
          FUZZ_REQUIRE(r == ZR_SW_MISSING_ARGUMENT, r);
          break;
        }
        CheckDeviceAnswer(r, respLen, resp);
        // An exact prediction needs all four: no injected fault, a running service, a connection
        // that knows the present card, and a card in the reader. Otherwise only the general checks
        // of CheckDeviceAnswer apply.
        const bool usable = !faulted && running && fresh[h] && service.Reader(model->name)->CardPresent();
        if (usable && command == model->command) {
          Bytes data;
          FUZZ_REQUIRE(r == Expected(model->chain, capacity, &data), r);
          FUZZ_REQUIRE(respLen == data.size() && std::equal(data.begin(), data.end(), resp.Data()),
                       respLen);
        }
        // A first byte of 0x00 is left out because such a command may be a GET RESPONSE, which the
        // card can answer in its own way.
        if (usable && command != model->command && command[0] != 0x00) {
          FUZZ_REQUIRE(r == kUnknownCommand, r);
        }
        break;
      }
      case 4: {
        const ReaderHandle h = handles.Pick(in);
        const std::uint8_t capacity = in.ConsumeIntegral<std::uint8_t>();
        test::GuardedBuffer resp(capacity);
        std::uint8_t respLen = capacity;
        const std::int32_t r = ICC_reset(h, &respLen, resp.Data());
        if (!handles.IsOpen(h)) {
          FUZZ_REQUIRE(r == ZR_SW_MISSING_ARGUMENT, r);
          break;
        }
        CheckDeviceAnswer(r, respLen, resp);
        FUZZ_REQUIRE(r == ZR_SW_SUCCESS || r == ZR_NO_ANSWER, r);
        const ReaderModel& model = models[connectedTo[h]];
        const bool present = service.Reader(model.name)->CardPresent();
        // An ATR longer than the capacity is not required to succeed: 20 bytes with room for 10
        // may end in ZR_NO_ANSWER.
        if (!faulted && running && present && model.atr.size() <= capacity) {
          FUZZ_REQUIRE(r == ZR_SW_SUCCESS, r);
        }
        // A successful reset makes the connection know the card again, so commands on this handle
        // can be predicted from here on. It must also deliver the whole ATR.
        if (r == ZR_SW_SUCCESS) {
          fresh[h] = true;
          const Bytes& atr = model.atr;
          FUZZ_REQUIRE(respLen == atr.size() && std::equal(atr.begin(), atr.end(), resp.Data()),
                       respLen);
        }
        // Any open reader must report success here, even with the card gone, the service stopped
        // or a fault still set.
        FUZZ_REQUIRE(CT_reset(h) == ZR_SW_SUCCESS, h);
        break;
      }
      case 5: {
        const ReaderHandle h = handles.Pick(in);
        // A refused close leaves the handle in all three maps, so that later cases still treat it
        // as open and CloseAll closes it once the fault is cleared.
        const std::int32_t r = CT_close(h);
        if (!handles.IsOpen(h)) {
          FUZZ_REQUIRE(r == ZR_CLOSE_FAILED, r);
        } else if (r == ZR_OK) {
          handles.Closed(h);
          connectedTo.erase(h);
          fresh.erase(h);
        } else {
          // Only a disconnect the service refuses keeps a reader open.
          FUZZ_REQUIRE(r == ZR_CLOSE_FAILED && call == "SCardDisconnect", r);
        }
        break;
      }
      case 6: {
        std::int32_t status = -7;
        std::int32_t count = -7;
        const std::string typeName = "PCSC" + std::to_string(index + 1);
        // The call itself must succeed even during a fault or a stopped service; trouble may show
        // only in the status.
        FUZZ_REQUIRE(GetReaderStatus(typeName.c_str(), &status) == ZR_OK, status);
        FUZZ_REQUIRE(status == ZR_STATUS_PRESENT || status == ZR_STATUS_ABSENT ||
                         status == ZR_STATUS_UNKNOWN,
                     status);
        if (!faulted && running && index < models.size()) {
          const bool present = service.Reader(models[index].name)->CardPresent();
          FUZZ_REQUIRE(status == (present ? ZR_STATUS_PRESENT : ZR_STATUS_ABSENT), status);
        }
        const std::int32_t r = EnumReaders("PCSC", &count);
        if (!faulted && running) FUZZ_REQUIRE(r == ZR_OK, r);
        // A fault may change the number found without failing the call, so the count is then not
        // compared. A failed call must leave the -7 marker.
        FUZZ_REQUIRE(r == ZR_OK ? count == static_cast<std::int32_t>(models.size()) || faulted
                                : r == ZR_E_DISCOVERY && count == -7,
                     r);
        break;
      }
      case 7: {
        const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 1600);
        test::GuardedBuffer buf(capacity);
        std::uint32_t bufLen = static_cast<std::uint32_t>(capacity);
        std::int32_t count = -7;
        const std::int32_t r = CT_EnumDeviceByType("PCSC", buf.Chars(), &bufLen, &count);
        FUZZ_REQUIRE(buf.GuardIntact(), r);
        // Enough room is 260 bytes per reader, or the real total if that is larger. One name of
        // 300 characters needs 301 rather than 260, while names of 10 and 300 use 312 and the rule
        // asks for 520.
        std::size_t needed = models.size() * 260;
        std::size_t used = 0;
        for (const ReaderModel& model : models) used += model.name.size() + 1;
        needed = std::max(needed, used);
        if (!faulted && running && !models.empty() && capacity >= needed) {
          FUZZ_REQUIRE(r == ZR_OK, r);
        }
        if (r == ZR_OK && !faulted) {
          FUZZ_REQUIRE(count == static_cast<std::int32_t>(models.size()), count);
          std::size_t at = 0;
          for (const ReaderModel& model : models) {
            // The string is read up to its NUL, then the offset moves past it, so the names must
            // be packed without gaps and in the order they were added.
            FUZZ_REQUIRE(model.name == std::string(buf.Chars() + at), static_cast<long long>(at));
            at += model.name.size() + 1;
          }
        } else if (r == ZR_SW_BUFFER_TOO_SMALL) {
          // The size handed back must exceed what was offered, or a caller that retries with it
          // would gain nothing.
          FUZZ_REQUIRE(bufLen > capacity && buf.AllEqual(0, capacity, 0x5A), bufLen);
        } else {
          FUZZ_REQUIRE(r == ZR_OK || r == ZR_E_DISCOVERY, r);
        }
        break;
      }
      default: {
        // The world changes: a card pulled or put in, the service stopped or
        // started.
        if (models.empty()) break;
        sim::SimPcscReader* reader = service.Reader(models[index].name);
        const int change = in.ConsumeIntegralInRange<int>(0, 3);
        // 0 removes the card, 1 inserts one, and 2 or 3 set the service state.
        if (change <= 1) {
          if (change == 0) {
            reader->RemoveCard();
          } else {
            reader->InsertCard(models[index].atr, in.ConsumeIntegralInRange<std::uint32_t>(1, 3));
          }
          // Handles stay open when the card changes, but each one on this reader becomes stale
          // until ICC_reset succeeds, even if the same ATR goes back in.
          for (auto& [h, to] : connectedTo) {
            if (to == index) fresh[h] = false;
          }
        } else {
          // Stopping leaves fresh alone: once the service runs again, an untouched connection is
          // expected to answer as before.
          running = in.ConsumeBool();
          service.SetServiceRunning(running);
        }
        break;
      }
    }
    // A break in the cases above leaves only the switch, so this line is reached on each pass and
    // no fault leaks into the next one or into CloseAll.
    if (faulted) service.FailCall(call, 0);
  }
  // The service may be stopped at this point, and each close must succeed all the same.
  handles.CloseAll();
  FUZZ_REQUIRE(service.OpenConnections() == 0, static_cast<long long>(service.OpenConnections()));
  FUZZ_REQUIRE(service.OpenContexts() == 0, static_cast<long long>(service.OpenContexts()));
  FUZZ_REQUIRE(service.LibraryReferences() == 0,
               static_cast<long long>(service.LibraryReferences()));
}

}  // namespace
}  // namespace zelvar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zelvar::fuzz::Run(in);
  return 0;
}

// The simulated PC/SC service: the PC/SC library, the resource manager behind
// it, its readers and the cards in them. Attach it to a SimPlatform with
// AttachPcsc.
//
// It answers as pcsc-lite and the Windows service do:
//   - the library loads while it is present (references counted); contexts
//     are established while the service runs, SCARD_E_NO_SERVICE otherwise,
//     and every call on a context or a card fails so once the service stops;
//   - SCardListReaders gives the names in the order the readers were added,
//     the size needed for a null buffer, SCARD_E_INSUFFICIENT_BUFFER (with the
//     size needed) for a smaller one, SCARD_E_NO_READERS_AVAILABLE for none;
//   - SCardGetStatusChange reports PRESENT or EMPTY (and EXCLUSIVE while an
//     exclusive connection holds the reader, INUSE while shared ones do),
//     CHANGED against a different
//     known state, SCARD_E_UNKNOWN_READER for a name no reader has;
//   - SCardConnect refuses an empty reader (SCARD_E_NO_SMARTCARD), a reader
//     held exclusively or a second exclusive connection
//     (SCARD_E_SHARING_VIOLATION), protocols the card does not offer
//     (SCARD_E_PROTO_MISMATCH); T=1 is taken when both are offered and asked;
//   - a card removed makes its connections answer SCARD_W_REMOVED_CARD until
//     a reconnect finds a card again; SCardReconnect with a reset restarts the
//     card (SCardStatus then gives its ATR);
//   - SCardTransmit hands the command to the card's DeviceModel as the card
//     (DAD 2) and gives back its answer; a protocol other than the active one
//     is SCARD_E_PROTO_MISMATCH, a smaller receive buffer
//     SCARD_E_INSUFFICIENT_BUFFER;
//   - a disconnect or release of a handle that is not open is
//     SCARD_E_INVALID_HANDLE.
// Faults on demand: the library absent, the service stopped, and any call
// failing with a chosen code.
#ifndef ZELVAR_PLATFORM_SIM_SIM_PCSC_H
#define ZELVAR_PLATFORM_SIM_SIM_PCSC_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/device_model.h"

namespace zelvar::sim {

class SimPcscReader {
 public:
  explicit SimPcscReader(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // The card: inserted with its ATR and the protocols it offers (T=0 unless
  // set), removed again.
  SimPcscReader& InsertCard(Bytes atr, std::uint32_t protocols = platform::kScardProtocolT0);
  SimPcscReader& RemoveCard();
  bool CardPresent() const { return cardPresent_; }
  DeviceModel& Card() { return card_; }
  // The commands the card received, each whole, in order.
  const std::vector<Bytes>& Commands() const { return commands_; }
  // Resets of the card made by reconnects and disconnects.
  std::size_t Resets() const { return resets_; }

 private:
  friend class SimPcscService;
  std::string name_;
  bool attached_ = true;  // false once removed from the service
  bool cardPresent_ = false;
  std::uint32_t protocols_ = 0;
  // Counts insertions, so that a connection can tell its card was replaced.
  std::uint32_t insertion_ = 0;
  Bytes atr_;
  DeviceModel card_;
  std::vector<Bytes> commands_;
  std::size_t resets_ = 0;
};

class SimPcscService {
 public:
  SimPcscService() = default;
  SimPcscService(const SimPcscService&) = delete;
  SimPcscService& operator=(const SimPcscService&) = delete;

  SimPcscReader& AddReader(std::string name);
  void RemoveReader(const std::string& name);
  // The reader of that name, or null.
  SimPcscReader* Reader(const std::string& name);

  void SetLibraryPresent(bool present) { libraryPresent_ = present; }
  void SetServiceRunning(bool running) { serviceRunning_ = running; }
  // Makes every following call of that name ("SCardConnect", "SCardTransmit",
  // ...) fail with `error` without effect; 0 clears the fault. A context
  // release is made all the same (the library forgets a context whatever the
  // service answers), and only reported as failed.
  void FailCall(const std::string& call, platform::PcscResult error);

  // What is held: library references, contexts, connections.
  std::size_t LibraryReferences() const { return libraryReferences_; }
  std::size_t OpenContexts() const { return contexts_.size(); }
  std::size_t OpenConnections() const { return connections_.size(); }
  // The disposition of each disconnect, in order.
  const std::vector<std::uint32_t>& Disconnects() const { return disconnects_; }
  // The share mode and protocols of each connect that succeeded.
  struct ConnectRecord {
    std::string reader;
    std::uint32_t shareMode;
    std::uint32_t preferredProtocols;
  };
  const std::vector<ConnectRecord>& Connects() const { return connects_; }
  // The time-out of each SCardGetStatusChange.
  const std::vector<std::uint32_t>& StatusTimeouts() const { return statusTimeouts_; }

  // The seam's calls (see platform.h).
  platform::PcscLibrary Load();
  bool Free(platform::PcscLibrary library);
  platform::PcscResult EstablishContext(platform::PcscLibrary library, std::uint32_t scope,
                                        platform::ScardContext* context);
  platform::PcscResult ReleaseContext(platform::PcscLibrary library, platform::ScardContext context);
  platform::PcscResult ListReaders(platform::PcscLibrary library, platform::ScardContext context,
                                   char* readers, std::uint32_t* length);
  platform::PcscResult GetStatusChange(platform::PcscLibrary library,
                                       platform::ScardContext context, std::uint32_t timeoutMs,
                                       const char* reader, std::uint32_t currentState,
                                       std::uint32_t* eventState);
  platform::PcscResult Connect(platform::PcscLibrary library, platform::ScardContext context,
                               const char* reader, std::uint32_t shareMode,
                               std::uint32_t preferredProtocols, platform::ScardHandle* card,
                               std::uint32_t* activeProtocol);
  platform::PcscResult Reconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                 std::uint32_t shareMode, std::uint32_t preferredProtocols,
                                 std::uint32_t initialization, std::uint32_t* activeProtocol);
  platform::PcscResult Disconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                  std::uint32_t disposition);
  platform::PcscResult Status(platform::PcscLibrary library, platform::ScardHandle card,
                              std::uint8_t* atr, std::uint32_t* atrLength);
  platform::PcscResult Transmit(platform::PcscLibrary library, platform::ScardHandle card,
                                std::uint32_t protocol, const std::uint8_t* send,
                                std::uint32_t sendLength, std::uint8_t* receive,
                                std::uint32_t* receiveLength);

  // The value PcscLoadLibrary hands out.
  static constexpr platform::PcscLibrary kLibrary = 0x5C5C;

 private:
  struct Connection {
    std::string reader;
    std::uint32_t shareMode;
    std::uint32_t protocol;
    std::uint32_t insertion;  // the card it was made on
    platform::ScardContext context;
  };
  // The fault set for `call`, or 0; then the checks every call shares.
  platform::PcscResult Refusal(const char* call, platform::PcscLibrary library) const;
  platform::PcscResult CheckContext(const char* call, platform::PcscLibrary library,
                                    platform::ScardContext context) const;
  // The connection of `card`, or null with *result set.
  Connection* Find(const char* call, platform::PcscLibrary library, platform::ScardHandle card,
                   platform::PcscResult* result);
  // SCARD_W_REMOVED_CARD when the connection's card is gone or replaced.
  platform::PcscResult CardState(const Connection& connection);
  bool HeldExclusively(const std::string& reader) const;

  std::deque<SimPcscReader> readers_;
  bool libraryPresent_ = true;
  bool serviceRunning_ = true;
  std::map<std::string, platform::PcscResult> faults_;
  std::size_t libraryReferences_ = 0;
  std::map<platform::ScardContext, bool> contexts_;
  std::map<platform::ScardHandle, Connection> connections_;
  platform::ScardContext nextContext_ = 0x1000;
  platform::ScardHandle nextCard_ = 0x2000;
  std::vector<std::uint32_t> disconnects_;
  std::vector<ConnectRecord> connects_;
  std::vector<std::uint32_t> statusTimeouts_;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_SIM_PCSC_H

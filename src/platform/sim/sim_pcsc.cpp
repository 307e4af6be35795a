#include "platform/sim/sim_pcsc.h"

#include <algorithm>
#include <cstring>

namespace zelvar::sim {

using platform::PcscResult;

// Inserting over a card that is still present counts as a swap: the new insertion number makes
// connections to the earlier card stale even without a RemoveCard between. The card model and its
// recorded commands carry over.
SimPcscReader& SimPcscReader::InsertCard(Bytes atr, std::uint32_t protocols) {
  cardPresent_ = true;
  protocols_ = protocols;
  atr_ = std::move(atr);
  ++insertion_;
  return *this;
}

// The insertion number stays as it is, since the absent card is enough to fail CardState. The next
// InsertCard raises it, so old connections stay stale after a card returns.
SimPcscReader& SimPcscReader::RemoveCard() {
  cardPresent_ = false;
  return *this;
}

// The returned reference stays good while more readers are added, because a deque does not move
// its elements when it grows at the end.
SimPcscReader& SimPcscService::AddReader(std::string name) {
  readers_.emplace_back(std::move(name));
  return readers_.back();
}

// The entry is only marked as detached, never erased, so references from AddReader stay valid and
// its recorded commands can still be read. An unknown name is ignored.
void SimPcscService::RemoveReader(const std::string& name) {
  if (SimPcscReader* reader = Reader(name)) reader->attached_ = false;
}

// Detached readers are skipped, so a name can be added again after its removal. With two attached
// readers of one name, the first added is found.
SimPcscReader* SimPcscService::Reader(const std::string& name) {
  for (SimPcscReader& reader : readers_) {
    if (reader.attached_ && reader.name_ == name) return &reader;
  }
  return nullptr;
}

void SimPcscService::FailCall(const std::string& call, PcscResult error) {
  if (error == 0) {
    faults_.erase(call);
  } else {
    faults_[call] = error;
  }
}

// The order decides which error a caller sees: a fault set for the call wins even over a bad
// library handle, and a bad or fully released library wins over a stopped service.
PcscResult SimPcscService::Refusal(const char* call, platform::PcscLibrary library) const {
  const auto fault = faults_.find(call);
  if (fault != faults_.end()) return fault->second;
  if (library != kLibrary || libraryReferences_ == 0) return platform::kScardEInvalidHandle;
  if (!serviceRunning_) return platform::kScardENoService;
  return platform::kScardSuccess;
}

PcscResult SimPcscService::CheckContext(const char* call, platform::PcscLibrary library,
                                        platform::ScardContext context) const {
  const PcscResult r = Refusal(call, library);
  if (r != platform::kScardSuccess) return r;
  return contexts_.count(context) != 0 ? platform::kScardSuccess : platform::kScardEInvalidHandle;
}

// The pointer leads into the connection map and holds until that entry is erased by a disconnect
// or by the release of its context.
SimPcscService::Connection* SimPcscService::Find(const char* call, platform::PcscLibrary library,
                                                 platform::ScardHandle card, PcscResult* result) {
  *result = Refusal(call, library);
  if (*result != platform::kScardSuccess) return nullptr;
  const auto it = connections_.find(card);
  if (it == connections_.end()) {
    *result = platform::kScardEInvalidHandle;
    return nullptr;
  }
  return &it->second;
}

PcscResult SimPcscService::CardState(const Connection& connection) {
  SimPcscReader* reader = Reader(connection.reader);
  if (reader == nullptr) return platform::kScardEReaderUnavailable;
  // Presence alone is not enough: a connection made at insertion 1 must fail once another card has
  // gone in as insertion 2, though the reader is occupied again.
  if (!reader->cardPresent_ || reader->insertion_ != connection.insertion) {
    return platform::kScardWRemovedCard;
  }
  return platform::kScardSuccess;
}

bool SimPcscService::HeldExclusively(const std::string& reader) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
    return entry.second.reader == reader && entry.second.shareMode == platform::kScardShareExclusive;
  });
}

platform::PcscLibrary SimPcscService::Load() {
  // A fault set under this name makes the load return 0 whatever its code, as there is no result
  // to carry the code.
  if (faults_.count("PcscLoadLibrary") != 0 || !libraryPresent_) return 0;
  ++libraryReferences_;
  return kLibrary;
}

bool SimPcscService::Free(platform::PcscLibrary library) {
  if (library != kLibrary || libraryReferences_ == 0) return false;
  --libraryReferences_;
  return true;
}

PcscResult SimPcscService::EstablishContext(platform::PcscLibrary library, std::uint32_t scope,
                                            platform::ScardContext* context) {
  const PcscResult r = Refusal("SCardEstablishContext", library);
  if (r != platform::kScardSuccess) return r;
  if (context == nullptr || scope > 2) return platform::kScardEInvalidHandle;
  *context = nextContext_;
  // Handles step upward and are not handed out again after a release, so a stale one is not
  // mistaken for a newer one: 0x1000 first, then 0x1010.
  nextContext_ += 0x10;
  contexts_[*context] = true;
  return platform::kScardSuccess;
}

PcscResult SimPcscService::ReleaseContext(platform::PcscLibrary library,
                                          platform::ScardContext context) {
  // A context is released also with the service gone, or when the call is
  // reported as failed: the library forgets it all the same.
  if (library != kLibrary || contexts_.erase(context) == 0) return platform::kScardEInvalidHandle;
  // Its connections go with it.
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Erasing returns the next entry, which keeps the loop valid while it removes. Connections
    // dropped here count no card reset and add nothing to the disconnect record.
    it = it->second.context == context ? connections_.erase(it) : std::next(it);
  }
  const auto fault = faults_.find("SCardReleaseContext");
  if (fault != faults_.end()) return fault->second;
  return serviceRunning_ ? platform::kScardSuccess : platform::kScardENoService;
}

PcscResult SimPcscService::ListReaders(platform::PcscLibrary library,
                                       platform::ScardContext context, char* readers,
                                       std::uint32_t* length) {
  const PcscResult r = CheckContext("SCardListReaders", library, context);
  if (r != platform::kScardSuccess) return r;
  if (length == nullptr) return platform::kScardEInvalidHandle;
  std::string list;
  for (const SimPcscReader& reader : readers_) {
    // Each name ends in a zero byte and one more closes the list: readers "A" and "B" give A 0 B 0
    // 0, so the size needed is 5.
    if (reader.attached_) list.append(reader.name_).push_back('\0');
  }
  if (list.empty()) return platform::kScardENoReadersAvailable;
  list.push_back('\0');
  const auto needed = static_cast<std::uint32_t>(list.size());
  if (readers == nullptr) {
    *length = needed;
    return platform::kScardSuccess;
  }
  if (*length < needed) {
    *length = needed;
    return platform::kScardEInsufficientBuffer;
  }
  std::memcpy(readers, list.data(), list.size());
  *length = needed;
  return platform::kScardSuccess;
}

PcscResult SimPcscService::GetStatusChange(platform::PcscLibrary library,
                                           platform::ScardContext context, std::uint32_t timeoutMs,
                                           const char* reader, std::uint32_t currentState,
                                           std::uint32_t* eventState) {
  statusTimeouts_.push_back(timeoutMs);
  const PcscResult r = CheckContext("SCardGetStatusChange", library, context);
  if (r != platform::kScardSuccess) return r;
  if (reader == nullptr || eventState == nullptr) return platform::kScardEInvalidHandle;
  const SimPcscReader* found = Reader(reader);
  if (found == nullptr) return platform::kScardEUnknownReader;
  std::uint32_t state = found->cardPresent_ ? platform::kScardStatePresent : platform::kScardStateEmpty;
  if (HeldExclusively(found->name_)) {
    state |= platform::kScardStateExclusive;
  } else if (std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
               return entry.second.reader == found->name_;
             })) {
    state |= platform::kScardStateInUse;
  }
  if ((currentState & ~platform::kScardStateChanged) != state) {
    *eventState = state | platform::kScardStateChanged;
    return platform::kScardSuccess;
  }
  // Nothing changed: a real service would wait timeoutMs for a change.
  *eventState = state;
  return platform::kScardETimeout;
}

PcscResult SimPcscService::Connect(platform::PcscLibrary library, platform::ScardContext context,
                                   const char* reader, std::uint32_t shareMode,
                                   std::uint32_t preferredProtocols, platform::ScardHandle* card,
                                   std::uint32_t* activeProtocol) {
  const PcscResult r = CheckContext("SCardConnect", library, context);
  if (r != platform::kScardSuccess) return r;
  if (reader == nullptr || card == nullptr || activeProtocol == nullptr) {
    return platform::kScardEInvalidHandle;
  }
  SimPcscReader* found = Reader(reader);
  if (found == nullptr) return platform::kScardEUnknownReader;
  if (!found->cardPresent_) return platform::kScardENoSmartcard;
  // Any number of shared connections may coexist, but one existing connection of any kind blocks a
  // new exclusive one.
  const bool held = std::any_of(connections_.begin(), connections_.end(),
                                [&](const auto& entry) { return entry.second.reader == found->name_; });
  if (HeldExclusively(found->name_) || (held && shareMode == platform::kScardShareExclusive)) {
    return platform::kScardESharingViolation;
  }
  // Only protocols on both sides count: a card with T=0 and T=1 asked for T=0 alone connects with
  // T=0, and no overlap is a mismatch.
  const std::uint32_t offered = found->protocols_ & preferredProtocols;
  if (offered == 0) return platform::kScardEProtoMismatch;
  const std::uint32_t protocol =
      (offered & platform::kScardProtocolT1) != 0 ? platform::kScardProtocolT1 : platform::kScardProtocolT0;
  *card = nextCard_;
  nextCard_ += 0x10;
  // The insertion number stored here is what CardState later compares. Outputs and records are
  // written only once every check has passed.
  connections_[*card] = Connection{found->name_, shareMode, protocol, found->insertion_, context};
  connects_.push_back(ConnectRecord{found->name_, shareMode, preferredProtocols});
  *activeProtocol = protocol;
  return platform::kScardSuccess;
}

PcscResult SimPcscService::Reconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                     std::uint32_t shareMode, std::uint32_t preferredProtocols,
                                     std::uint32_t initialization, std::uint32_t* activeProtocol) {
  // CardState is deliberately not consulted, because a reconnect is how a connection with a
  // replaced card becomes usable again. The failing paths leave the connection unchanged.
  PcscResult r = platform::kScardSuccess;
  Connection* connection = Find("SCardReconnect", library, card, &r);
  if (connection == nullptr) return r;
  if (activeProtocol == nullptr) return platform::kScardEInvalidHandle;
  SimPcscReader* reader = Reader(connection->reader);
  if (reader == nullptr) return platform::kScardEReaderUnavailable;
  if (!reader->cardPresent_) return platform::kScardENoSmartcard;
  const std::uint32_t offered = reader->protocols_ & preferredProtocols;
  if (offered == 0) return platform::kScardEProtoMismatch;
  // A reconnect takes up the card now in the reader, as it is (leave) or
  // restarted (reset, unpower).
  if (initialization != platform::kScardLeaveCard) ++reader->resets_;
  // From here the connection belongs to the present card, so CardState succeeds again.
  connection->insertion = reader->insertion_;
  connection->shareMode = shareMode;
  connection->protocol =
      (offered & platform::kScardProtocolT1) != 0 ? platform::kScardProtocolT1 : platform::kScardProtocolT0;
  *activeProtocol = connection->protocol;
  return platform::kScardSuccess;
}

PcscResult SimPcscService::Disconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                      std::uint32_t disposition) {
  PcscResult r = platform::kScardSuccess;
  Connection* connection = Find("SCardDisconnect", library, card, &r);
  if (connection == nullptr) return r;
  // A reset is counted only if the connection's own card is still there; a replacement card is
  // left alone. The connection itself is closed in either case.
  if (disposition != platform::kScardLeaveCard && CardState(*connection) == platform::kScardSuccess) {
    ++Reader(connection->reader)->resets_;
  }
  disconnects_.push_back(disposition);
  // This ends the life of the object behind the connection pointer, so it must come after its last
  // use.
  connections_.erase(card);
  return platform::kScardSuccess;
}

PcscResult SimPcscService::Status(platform::PcscLibrary library, platform::ScardHandle card,
                                  std::uint8_t* atr, std::uint32_t* atrLength) {
  PcscResult r = platform::kScardSuccess;
  Connection* connection = Find("SCardStatus", library, card, &r);
  if (connection == nullptr) return r;
  r = CardState(*connection);
  if (r != platform::kScardSuccess) return r;
  if (atr == nullptr || atrLength == nullptr) return platform::kScardEInvalidHandle;
  const Bytes& value = Reader(connection->reader)->atr_;
  // A short buffer gets the needed length back and no ATR bytes. Unlike the reader list, a null
  // buffer is refused, not taken as a size query.
  if (*atrLength < value.size()) {
    *atrLength = static_cast<std::uint32_t>(value.size());
    return platform::kScardEInsufficientBuffer;
  }
  std::copy(value.begin(), value.end(), atr);
  *atrLength = static_cast<std::uint32_t>(value.size());
  return platform::kScardSuccess;
}

PcscResult SimPcscService::Transmit(platform::PcscLibrary library, platform::ScardHandle card,
                                    std::uint32_t protocol, const std::uint8_t* send,
                                    std::uint32_t sendLength, std::uint8_t* receive,
                                    std::uint32_t* receiveLength) {
  // Handle, card state, arguments and protocol are checked before the card sees anything, so a
  // command refused by them is neither recorded nor run.
  PcscResult r = platform::kScardSuccess;
  Connection* connection = Find("SCardTransmit", library, card, &r);
  if (connection == nullptr) return r;
  r = CardState(*connection);
  if (r != platform::kScardSuccess) return r;
  if (send == nullptr || sendLength == 0 || receive == nullptr || receiveLength == nullptr) {
    return platform::kScardEInvalidHandle;
  }
  if (protocol != connection->protocol) return platform::kScardEProtoMismatch;
  SimPcscReader* reader = Reader(connection->reader);
  reader->commands_.emplace_back(send, send + sendLength);
  // The card model answers CommandBlocks: the command goes to it as one for
  // the card, and the ResponseBlock's length byte is dropped.
  Bytes block{0x02, 0x00, static_cast<std::uint8_t>(sendLength & 0xFFu)};
  // A 5-byte command becomes 02 00 05 followed by its 5 bytes.
  block.insert(block.end(), send, send + sendLength);
  const Bytes response = reader->card_.Answer(block);
  // A response of 02 90 00 yields the 2 bytes 90 00. An empty response counts as an answer of
  // length 0 and still succeeds.
  const std::size_t answer = response.empty() ? 0 : response.size() - 1;
  // The card has already processed the command at this point, so sending it again with a larger
  // buffer runs it a second time. The needed length is not reported back.
  if (*receiveLength < answer) return platform::kScardEInsufficientBuffer;
  if (answer != 0) std::copy(response.begin() + 1, response.end(), receive);
  *receiveLength = static_cast<std::uint32_t>(answer);
  return platform::kScardSuccess;
}

}  // namespace zelvar::sim

// PC/SC transport. Wire format:
//
//   CommandBlock [02][00][LEN][APDU]   -> SCardTransmit(APDU)   -> [data SW1 SW2]
//   CommandBlock [01][00][02][10 00]   -> (nothing sent)        -> [90 00]
//   CommandBlock [01][00][02][20 00]   -> SCardReconnect(reset),
//                                         SCardStatus           -> [ATR 90 00]
//
// The answer goes back whole through ReadRaw; Reader's Transmit splits off the
// status word and sends GET RESPONSE on a bare 61 xx. Every call to the PC/SC
// library goes through the platform seam.
#include "transports/pcsc/pcsc_reader.h"

#include <cstring>
#include <new>

#include "platform/lock.h"
#include "transports/device_list.h"

namespace zelvar {
namespace {

constexpr std::uint32_t kProtocols = platform::kScardProtocolT0 | platform::kScardProtocolT1;
// Attempts at reading the reader list when a reader appears between the size
// query and the read.
constexpr int kListAttempts = 3;

constexpr std::uint8_t kResetReaderCommand[2] = {0x10, 0x00};
constexpr std::uint8_t kResetCardCommand[2] = {0x20, 0x00};

// The values that connected readers hold: the readers themselves, linked
// through nextHolder_, and the turn of the next value to try. The lock is
// built once and never destroyed, since the readers still registered when
// the library unloads are deleted from another file's static destructor.
platform::Lock& HoldersLock() {
  alignas(platform::Lock) static unsigned char storage[sizeof(platform::Lock)];
  static platform::Lock* const lock = new (storage) platform::Lock;
  return *lock;
}
PcscReader* g_holders = nullptr;
std::uint32_t g_nextTurn = 0;

ReaderHandle ValueOfTurn(std::uint32_t turn) {
  return kPcscFirstHandle + static_cast<ReaderHandle>(2 * (turn % kPcscHandleCount));
}

// A connection that the service no longer has: its disconnect can only fail.
bool ConnectionGone(platform::PcscResult r) {
  return r == platform::kScardEInvalidHandle || r == platform::kScardENoService ||
         r == platform::kScardEServiceStopped || r == platform::kScardEReaderUnavailable;
}

bool IsCommand(const std::uint8_t* cmd, std::uint32_t n, const std::uint8_t (&expected)[2]) {
  return n == sizeof expected && std::memcmp(cmd, expected, sizeof expected) == 0;
}

}  // namespace

PcscReader::~PcscReader() {
  if (connected_) ReleaseHandle();
  ClearReaderNames();
}

void SetNextPcscHandleTurn(std::uint32_t turn) {
  platform::LockGuard guard(HoldersLock());
  g_nextTurn = turn;
}

// ---- The handle values ---------------------------------------------------------------

ReaderHandle PcscReader::ClaimHandle() {
  platform::LockGuard guard(HoldersLock());
  for (std::uint32_t tries = 0; tries < kPcscHandleCount; ++tries) {
    const ReaderHandle value = ValueOfTurn(g_nextTurn++);
    bool held = Book() != nullptr && Book()->Holds(value);
    for (const PcscReader* r = g_holders; r != nullptr && !held; r = r->nextHolder_) {
      held = r->heldHandle_ == value;
    }
    if (held) continue;
    heldHandle_ = value;
    nextHolder_ = g_holders;
    g_holders = this;
    return value;
  }
  return 0;
}

void PcscReader::ReleaseHandle() {
  platform::LockGuard guard(HoldersLock());
  for (PcscReader** link = &g_holders; *link != nullptr; link = &(*link)->nextHolder_) {
    if (*link == this) {
      *link = nextHolder_;
      break;
    }
  }
  nextHolder_ = nullptr;
  heldHandle_ = 0;
}

// ---- The service ---------------------------------------------------------------

bool PcscReader::StartService() {
  platform::Platform& os = platform::Active();
  library_ = os.PcscLoadLibrary();
  if (library_ == 0) return false;
  platform::ScardContext context = 0;
  if (os.SCardEstablishContext(library_, platform::kScardScopeUser, &context) !=
      platform::kScardSuccess) {
    os.PcscFreeLibrary(library_);
    library_ = 0;
    return false;
  }
  context_ = context;
  hasContext_ = true;
  return true;
}

void PcscReader::StopService() {
  platform::Platform& os = platform::Active();
  // A release the service refuses leaves nothing to do about it.
  if (hasContext_) os.SCardReleaseContext(library_, context_);
  hasContext_ = false;
  context_ = 0;
  if (library_ != 0) os.PcscFreeLibrary(library_);
  library_ = 0;
}

void PcscReader::ClearReaderNames() {
  delete[] names_;
  delete[] nameList_;
  names_ = nullptr;
  nameList_ = nullptr;
  nameCount_ = 0;
}

std::int32_t PcscReader::CollectReaderNames() {
  ClearReaderNames();
  platform::Platform& os = platform::Active();
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    std::uint32_t size = 0;
    platform::PcscResult r = os.SCardListReaders(library_, context_, nullptr, &size);
    if (r == platform::kScardENoReadersAvailable) return ZR_OK;
    if (r != platform::kScardSuccess || size > kPcscMaxReaderList) return ZR_E_DISCOVERY;
    // One byte more than asked for, always 0, ends the last name even when
    // the list the library writes lacks its terminators.
    auto* list = new (std::nothrow) char[static_cast<std::size_t>(size) + 1];
    if (list == nullptr) return ZR_E_DISCOVERY;
    std::memset(list, 0, static_cast<std::size_t>(size) + 1);
    std::uint32_t length = size;
    r = os.SCardListReaders(library_, context_, size != 0 ? list : nullptr, &length);
    if (r == platform::kScardEInsufficientBuffer) {
      delete[] list;
      continue;  // the list grew in between: ask again
    }
    if (r == platform::kScardENoReadersAvailable) {
      delete[] list;
      return ZR_OK;
    }
    if (r != platform::kScardSuccess || length > size) {
      delete[] list;
      return ZR_E_DISCOVERY;
    }
    // The names end at the first empty one or at the end of what was written.
    std::size_t count = 0;
    for (std::size_t at = 0; at < length && list[at] != '\0'; at += std::strlen(list + at) + 1) {
      ++count;
    }
    auto* names = new (std::nothrow) const char*[count == 0 ? 1 : count];
    if (names == nullptr) {
      delete[] list;
      return ZR_E_DISCOVERY;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      names[i] = list + at;
      at += std::strlen(list + at) + 1;
    }
    nameList_ = list;
    names_ = names;
    nameCount_ = count;
    return ZR_OK;
  }
  return ZR_E_DISCOVERY;
}

const char* PcscReader::NameForIndex(const char* typeName, std::int32_t* result) {
  *result = CollectReaderNames();
  if (*result != ZR_OK) return nullptr;
  const std::size_t index = IndexFromName(typeName);
  return index < nameCount_ ? names_[index] : nullptr;
}

// ---- Queries -------------------------------------------------------------------------

std::int32_t PcscReader::EnumDevices(std::int32_t* count) {
  if (count == nullptr) return ZR_E_LIST_ARGUMENT;
  if (!StartService()) return ZR_E_DISCOVERY;
  const std::int32_t r = CollectReaderNames();
  StopService();
  if (r != ZR_OK) return r;
  *count = static_cast<std::int32_t>(nameCount_);
  ClearReaderNames();
  return ZR_OK;
}

std::int32_t PcscReader::ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count) {
  if (bufLen == nullptr || count == nullptr) return ZR_E_LIST_ARGUMENT;
  if (!StartService()) return ZR_E_DISCOVERY;
  std::int32_t r = CollectReaderNames();
  StopService();
  if (r == ZR_OK) r = CopyDeviceList(names_, nameCount_, buf, bufLen, count);
  ClearReaderNames();
  return r;
}

std::int32_t PcscReader::QueryStatus(const char* typeName, std::int32_t* status) {
  if (status == nullptr) return ZR_E_LIST_ARGUMENT;
  *status = ZR_STATUS_UNKNOWN;
  if (typeName == nullptr || !StartService()) return ZR_OK;
  std::int32_t r = ZR_OK;
  const char* name = NameForIndex(typeName, &r);
  if (r == ZR_OK && name == nullptr) {
    *status = ZR_STATUS_ABSENT;
  } else if (name != nullptr) {
    std::uint32_t state = 0;
    // The state known to the caller is "unaware", so the service answers at
    // once with the reader's current state.
    const platform::PcscResult got = platform::Active().SCardGetStatusChange(
        library_, context_, 0, name, platform::kScardStateUnaware, &state);
    if (got == platform::kScardEUnknownReader) {
      *status = ZR_STATUS_ABSENT;  // gone since the list was read
    } else if (got == platform::kScardSuccess || got == platform::kScardETimeout) {
      if ((state & platform::kScardStatePresent) != 0) {
        *status = ZR_STATUS_PRESENT;
      } else if ((state & (platform::kScardStateEmpty | platform::kScardStateUnknown |
                           platform::kScardStateIgnore)) != 0) {
        *status = ZR_STATUS_ABSENT;
      }
    }
  }
  ClearReaderNames();
  StopService();
  return ZR_OK;
}

// ---- Opening and closing ---------------------------------------------------------------

bool PcscReader::HeldByAnother(const char* name) {
  std::uint32_t state = 0;
  const platform::PcscResult r = platform::Active().SCardGetStatusChange(
      library_, context_, 0, name, platform::kScardStateUnaware, &state);
  // A reader the service no longer knows has nothing to connect to either.
  if (r == platform::kScardEUnknownReader) return true;
  if (r != platform::kScardSuccess && r != platform::kScardETimeout) return false;
  return (state & (platform::kScardStateExclusive | platform::kScardStateInUse)) != 0;
}

ReaderHandle PcscReader::Connect(const char* name) {
  platform::ScardHandle card = 0;
  std::uint32_t protocol = 0;
  // The service makes a connect wait, without a time limit, while another
  // application holds a transaction on the reader; any connection of
  // another application refuses this exclusive one anyway, so a reader that
  // has one is refused here without connecting.
  if (HeldByAnother(name)) {
    StopService();
    return 0;
  }
  const platform::PcscResult r = platform::Active().SCardConnect(
      library_, context_, name, platform::kScardShareExclusive, kProtocols, &card, &protocol);
  // A connection under a protocol this reader cannot name would carry no
  // command; it is given up at once.
  if (r == platform::kScardSuccess &&
      protocol != platform::kScardProtocolT0 && protocol != platform::kScardProtocolT1) {
    platform::Active().SCardDisconnect(library_, card, platform::kScardLeaveCard);
  } else if (r == platform::kScardSuccess) {
    const ReaderHandle handle = ClaimHandle();
    if (handle != 0) {
      card_ = card;
      connected_ = true;
      protocol_ = protocol;
      answerWaiting_ = false;
      SetHandle(handle);
      return handle;
    }
    // Every value is held: the connection could not be named.
    platform::Active().SCardDisconnect(library_, card, platform::kScardLeaveCard);
  }
  StopService();
  return 0;
}

ReaderHandle PcscReader::Open(const char* typeName) {
  if (typeName == nullptr || connected_ || !StartService()) return 0;
  std::int32_t r = ZR_OK;
  const char* name = NameForIndex(typeName, &r);
  ReaderHandle handle = 0;
  if (name != nullptr) {
    handle = Connect(name);
  } else {
    StopService();
  }
  ClearReaderNames();
  return handle;
}

ReaderHandle PcscReader::OpenPath(const char* path) {
  if (path == nullptr || connected_ || !StartService()) return 0;
  return Connect(path);
}

std::int32_t PcscReader::Close() {
  if (!connected_) return ZR_OK;
  const platform::PcscResult r =
      platform::Active().SCardDisconnect(library_, card_, platform::kScardResetCard);
  if (r != platform::kScardSuccess && !ConnectionGone(r)) return ZR_CLOSE_FAILED;
  ReleaseHandle();
  connected_ = false;
  card_ = 0;
  protocol_ = 0;
  answerWaiting_ = false;
  StopService();
  return ZR_OK;
}

// ---- Moving the bytes ---------------------------------------------------------------------

bool PcscReader::ResetCardAnswer() {
  platform::Platform& os = platform::Active();
  std::uint32_t protocol = 0;
  if (os.SCardReconnect(library_, card_, platform::kScardShareExclusive, kProtocols,
                        platform::kScardResetCard, &protocol) != platform::kScardSuccess) {
    return false;
  }
  if (protocol == platform::kScardProtocolT0 || protocol == platform::kScardProtocolT1) {
    protocol_ = protocol;
  }
  std::uint8_t atr[platform::kScardMaxAtrLength] = {};
  std::uint32_t atrLength = sizeof atr;
  if (os.SCardStatus(library_, card_, atr, &atrLength) != platform::kScardSuccess ||
      atrLength > sizeof atr) {
    return false;
  }
  std::memcpy(answer_, atr, atrLength);
  answer_[atrLength] = 0x90;
  answer_[atrLength + 1] = 0x00;
  answerLength_ = atrLength + 2;
  return true;
}

std::int32_t PcscReader::WriteRaw(const std::uint8_t* buf, std::uint32_t len) {
  answerWaiting_ = false;
  if (buf == nullptr || len < 4 || buf[1] != 0x00 || !connected_) return 0;
  const std::uint8_t dad = buf[0];
  const std::uint8_t* cmd = buf + 3;
  const std::uint32_t n = len - 3;
  if (dad == kDadCard) {
    std::uint32_t received = sizeof answer_;
    if (platform::Active().SCardTransmit(library_, card_, protocol_, cmd, n, answer_, &received) !=
            platform::kScardSuccess ||
        received > sizeof answer_) {
      return 0;
    }
    answerLength_ = received;
  } else if (dad == kDadReader && IsCommand(cmd, n, kResetReaderCommand)) {
    answer_[0] = 0x90;
    answer_[1] = 0x00;
    answerLength_ = 2;
  } else if (dad == kDadReader && IsCommand(cmd, n, kResetCardCommand)) {
    if (!ResetCardAnswer()) return 0;
  } else {
    return 0;
  }
  answerWaiting_ = true;
  return 1;
}

std::int32_t PcscReader::ReadRaw(std::uint8_t* buf, std::uint32_t* len) {
  if (buf == nullptr || len == nullptr || !answerWaiting_) return 0;
  answerWaiting_ = false;
  if (*len < answerLength_) return 0;
  std::memcpy(buf, answer_, answerLength_);
  *len = answerLength_;
  return 1;
}

}  // namespace zelvar

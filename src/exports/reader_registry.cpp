#include "exports/reader_registry.h"

#include <memory>
#include <new>

namespace zelvar {

// ---- ReaderList -------------------------------------------------------------

namespace {

// The entry must be unlinked and unpinned. Callers release the list lock first, so a slow reader
// destructor does not hold up other calls.
void DeleteEntry(ReaderList::Entry* entry) {
  delete entry->reader;
  delete entry;
}

}  // namespace

// Calls must have ended by now: a pinned entry would be left to a Give that locks the destroyed
// list.
ReaderList::~ReaderList() { DeleteAll(); }

int ReaderList::Add(Reader* reader) {
  if (reader == nullptr) return ZR_E_ARGUMENT;
  auto* entry = new (std::nothrow) Entry(reader);
  if (entry == nullptr) return ZR_E_ARGUMENT;
  platform::LockGuard guard(lock_);
  entry->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = entry;
  } else {
    head_ = entry;
  }
  tail_ = entry;
  entry->serial = nextSerial_++;
  ++count_;
  return ZR_OK;
}

ReaderList::Entry* ReaderList::Locate(ReaderHandle handle, std::uint64_t before) const {
  // Serials grow from the front to the back: when the oldest entry with the
  // handle came too late, so did every other.
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (e->reader->Handle() == handle) return e->serial < before ? e : nullptr;
  }
  return nullptr;
}

void ReaderList::Unlink(Entry* e) {
  (e->prev != nullptr ? e->prev->next : head_) = e->next;
  (e->next != nullptr ? e->next->prev : tail_) = e->prev;
  // Cleared links let DeleteAll reuse next for its own chain.
  e->prev = e->next = nullptr;
  e->listed = false;
  --count_;
}

Reader* ReaderList::Find(ReaderHandle handle) const {
  platform::LockGuard guard(lock_);
  Entry* e = Locate(handle);
  return e != nullptr ? e->reader : nullptr;
}

int ReaderList::Remove(ReaderHandle handle) {
  Entry* unused = nullptr;
  {
    platform::LockGuard guard(lock_);
    Entry* e = Locate(handle);
    if (e == nullptr) return ZR_E_ARGUMENT;
    Unlink(e);
    e->closed = true;
    // With a pin left, the PassOn that drops the last one hands the entry out for deletion.
    if (e->pins == 0) unused = e;
  }
  if (unused != nullptr) DeleteEntry(unused);
  return ZR_OK;
}

int ReaderList::DeleteAll() {
  // The whole chain is taken out under the lock; the readers no call holds
  // are deleted after it, oldest first, and the others when their last call
  // gives them back.
  Entry* unused = nullptr;
  // With A, B and C listed and B pinned, the chain becomes A, C, and B is left to its last call.
  Entry* unusedTail = nullptr;
  {
    platform::LockGuard guard(lock_);
    while (head_ != nullptr) {
      Entry* e = head_;
      Unlink(e);
      e->closed = true;
      if (e->pins == 0) {
        (unusedTail != nullptr ? unusedTail->next : unused) = e;
        unusedTail = e;
      }
    }
  }
  for (Entry* e = unused; e != nullptr; e = e->next) delete e->reader;
  while (unused != nullptr) {
    Entry* next = unused->next;
    delete unused;
    unused = next;
  }
  return ZR_OK;
}

std::uint32_t ReaderList::Count() const {
  platform::LockGuard guard(lock_);
  return count_;
}

bool ReaderList::Holds(ReaderHandle handle) const {
  platform::LockGuard guard(lock_);
  return Locate(handle) != nullptr;
}

std::uint32_t ReaderList::Calls(ReaderHandle handle) const {
  platform::LockGuard guard(lock_);
  const Entry* e = Locate(handle);
  return e != nullptr ? e->pins : 0;
}

ReaderList::Entry* ReaderList::PassOn(Entry* entry) {
  ++entry->serving;
  // All waiters share one condition but only the one whose ticket equals serving may go on, so
  // waking a single thread could pick the wrong one. The caller's own pin still counts here, hence
  // more than 1.
  if (entry->pins > 1) entry->turn.NotifyAll();  // others wait for a turn
  return --entry->pins == 0 && !entry->listed ? entry : nullptr;
}

ReaderList::Entry* ReaderList::Take(ReaderHandle handle) {
  // The readers registered when the call came; one registered later is not
  // the device the caller meant, even under the same value.
  std::uint64_t horizon = 0;
  for (bool first = true;; first = false) {
    Entry* unused = nullptr;
    {
      platform::LockGuard guard(lock_);
      if (first) horizon = nextSerial_;
      Entry* e = Locate(handle, horizon);
      if (e == nullptr) return nullptr;
      ++e->pins;
      const std::uint32_t ticket = e->tickets++;
      while (e->serving != ticket) e->turn.Wait(lock_);
      if (!e->closed) return e;
      // Closed by a call ahead of this one: another reader that held the
      // handle beside it when this call came answers to it now.
      unused = PassOn(e);
    }
    if (unused != nullptr) DeleteEntry(unused);
  }
}

void ReaderList::Give(Entry* entry) {
  Entry* unused;
  {
    platform::LockGuard guard(lock_);
    unused = PassOn(entry);
  }
  if (unused != nullptr) DeleteEntry(unused);
}

void ReaderList::Retire(Entry* entry) {
  platform::LockGuard guard(lock_);
  // Remove or DeleteAll may have unlinked the entry during this turn. A second Unlink would lower
  // the count twice and, as both links are null, empty head_ and tail_.
  if (entry->listed) Unlink(entry);
  entry->closed = true;
}

// ---- ReaderRegistry ---------------------------------------------------------

ReaderHandle ReaderRegistry::Register(Reader* reader, ReaderHandle handle) {
  if (handle == 0) {
    delete reader;
    return 0;
  }
  if (readers_.Add(reader) != ZR_OK) {
    // No memory for the list entry: the reader could never be reached by its
    // handle again, so its device is closed rather than leaked.
    reader->Close();
    delete reader;
    return 0;
  }
  // The handle comes from the parameter because, once listed, the reader may already have been
  // closed and deleted by another thread.
  return handle;
}

Reader* ReaderRegistry::Make(const char* typeName) {
  Reader* reader = factory_(typeName);
  if (reader != nullptr) reader->SetHandleBook(&readers_);
  return reader;
}

ReaderHandle ReaderRegistry::OpenReader(const char* typeName) {
  Reader* reader = Make(typeName);
  if (reader == nullptr) return 0;
  return Register(reader, reader->Open(typeName));
}

ReaderHandle ReaderRegistry::OpenReaderByPath(const char* typeName, const char* path) {
  Reader* reader = Make(typeName);
  if (reader == nullptr) return 0;
  return Register(reader, reader->OpenPath(path));
}

template <typename Call>
std::int32_t ReaderRegistry::OnReader(ReaderHandle handle, std::int32_t unknown, Call call) {
  ReaderList::Entry* entry = readers_.Take(handle);
  if (entry == nullptr) return unknown;
  // The pin keeps the entry and its reader alive here without the list lock, even if the call
  // retires the entry.
  const std::int32_t result = call(*entry);
  readers_.Give(entry);
  return result;
}

std::int32_t ReaderRegistry::CloseReader(ReaderHandle handle) {
  return OnReader(handle, ZR_CLOSE_FAILED, [this](ReaderList::Entry& entry) {
    const std::int32_t r = entry.reader->Close();
    // A failed close leaves the entry listed, so the application can try again with the same
    // handle.
    if (r != 0) return r;
    // Retiring by entry, not by handle, hits exactly the reader just closed even when handles
    // repeat.
    readers_.Retire(&entry);
    return static_cast<std::int32_t>(ZR_OK);
  });
}

std::int32_t ReaderRegistry::ResetReader(ReaderHandle handle) {
  return OnReader(handle, ZR_SW_MISSING_ARGUMENT,
                  [](ReaderList::Entry& entry) { return entry.reader->ResetTerminal(); });
}

std::int32_t ReaderRegistry::ResetReaderCard(ReaderHandle handle, std::uint8_t* respLen,
                                             std::uint8_t* resp) {
  return OnReader(handle, ZR_SW_MISSING_ARGUMENT, [=](ReaderList::Entry& entry) {
    return entry.reader->ResetCard(respLen, resp);
  });
}

std::int32_t ReaderRegistry::TransmitToCard(ReaderHandle handle, std::uint8_t len,
                                            const std::uint8_t* cmd, std::uint8_t* respLen,
                                            std::uint8_t* resp) {
  return OnReader(handle, ZR_SW_MISSING_ARGUMENT, [=](ReaderList::Entry& entry) {
    return entry.reader->Transmit(len, cmd, respLen, resp, kDadCard);
  });
}

std::int32_t ReaderRegistry::QueryReaderStatus(const char* typeName, std::int32_t* status) {
  if (typeName == nullptr || status == nullptr) return ZR_E_ARGUMENT;
  std::unique_ptr<Reader> reader(factory_(typeName));
  if (!reader) return ZR_E_ARGUMENT;
  return reader->QueryStatus(typeName, status);
}

std::int32_t ReaderRegistry::CountReaders(const char* typeName, std::int32_t* count) {
  if (typeName == nullptr || count == nullptr) return ZR_E_ARGUMENT;
  std::unique_ptr<Reader> reader(factory_(typeName));
  if (!reader) return ZR_E_ARGUMENT;
  return reader->EnumDevices(count);
}

std::int32_t ReaderRegistry::ListReaderPaths(const char* typeName, char* buf,
                                             std::uint32_t* bufLen, std::int32_t* count) {
  // buf is not checked here; a null one reaches ListDevicePaths as it is.
  if (typeName == nullptr || bufLen == nullptr || count == nullptr) return ZR_E_LIST_ARGUMENT;
  std::unique_ptr<Reader> reader(factory_(typeName));
  if (!reader) return ZR_E_LIST_ARGUMENT;
  return reader->ListDevicePaths(buf, bufLen, count);
}

}  // namespace zelvar

// The registry of open readers and the operations behind the reader exports.
#ifndef ZELVAR_EXPORTS_READER_REGISTRY_H
#define ZELVAR_EXPORTS_READER_REGISTRY_H

#include <cstdint>

#include "exports/reader_factory.h"
#include "platform/lock.h"
#include "protocol/reader.h"

namespace zelvar {

// The open readers, oldest first, in a doubly linked list that owns them:
// removing an entry deletes its reader, and the list's destructor deletes every
// reader it still holds (oldest first). No entry holds a null reader. Handles
// need not be unique; lookups find the oldest entry with the handle.
//
// Every operation may be called from any thread. One lock guards the links,
// the count and the pins; it is held for the list operation alone and never
// while a reader's own operation runs. A call on a reader pins its entry
// (Pin), which keeps the reader alive, though no longer findable, when
// another thread removes it meanwhile; the reader is deleted when the last
// pin goes (Unpin).
class ReaderList {
 public:
  // One registered reader. `calls` serialises the calls on it. `closed` is
  // set, with `calls` held, by the call that closed the reader, so that a
  // call that waited for `calls` meanwhile finds the reader closed and never
  // reaches it. The other members belong to the list.
  struct Entry {
    explicit Entry(Reader* r) : reader(r) {}
    Reader* reader;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    std::uint32_t pins = 0;  // calls holding the entry
    bool listed = true;      // still in the list (findable by its handle)
    bool closed = false;
    platform::Lock calls;
  };

  ReaderList() = default;
  ReaderList(const ReaderList&) = delete;
  ReaderList& operator=(const ReaderList&) = delete;
  virtual ~ReaderList();

  // Appends the reader at the back and takes ownership: 0. 10 for a null
  // reader, or when no memory is left for the entry (the reader then stays
  // the caller's).
  int Add(Reader* reader);
  // The reader of the oldest entry whose reader's Handle() is handle; null when
  // none. Unpinned: the pointer stays valid only while no other thread removes
  // that reader.
  Reader* Find(ReaderHandle handle) const;
  // Deletes the reader of the oldest entry with the handle and unlinks it: 0;
  // 10 when no entry has the handle. A reader that a call still pins is
  // deleted when that call unpins it.
  int Remove(ReaderHandle handle);
  // Deletes every reader, oldest first, and empties the list: 0. Readers that
  // calls still pin are unlinked here and deleted by their last Unpin.
  int DeleteAll();

  std::uint32_t Count() const;

  // The oldest entry with the handle, pinned: it and its reader stay alive
  // until the matching Unpin. Null when no entry has the handle.
  Entry* Pin(ReaderHandle handle);
  void Unpin(Entry* entry);
  // Unlinks a pinned entry: later lookups no longer find it, and its reader
  // is deleted when the last pin goes.
  void Detach(Entry* entry);

 private:
  // Both with lock_ held.
  Entry* Locate(ReaderHandle handle) const;
  void Unlink(Entry* entry);

  mutable platform::Lock lock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::uint32_t count_ = 0;
};

// The registry behind the nine reader exports. The library holds one static
// instance; every result is returned to the application untranslated.
//
// Threads: every operation may be called from any thread at any time. Calls
// on different readers run in parallel; calls on one reader are serialised
// (each holds the reader's own lock for the whole operation), in the order in
// which they take that lock. CloseReader waits for a call in flight on the
// reader and then closes it; a call that was waiting behind a successful
// close looks the handle up again, so it reaches a later reader with the same
// handle or gets the unknown-handle answer, and never the closed reader.
// Opens and the temporary-reader queries hold no lock of the registry while
// they reach devices; the list lock is taken only to register.
class ReaderRegistry {
 public:
  explicit ReaderRegistry(ReaderFactory factory = CreateReader) : factory_(factory) {}
  ReaderRegistry(const ReaderRegistry&) = delete;
  ReaderRegistry& operator=(const ReaderRegistry&) = delete;
  // Deletes the readers still registered, oldest first, without closing them.
  virtual ~ReaderRegistry() = default;

  // Makes a reader for typeName, opens it by the type name (OpenReader) or by
  // path (OpenReaderByPath) and registers it. Returns the handle, or 0 when no
  // reader can be made or the open fails (the reader is deleted).
  ReaderHandle OpenReader(const char* typeName);
  ReaderHandle OpenReaderByPath(const char* typeName, const char* path);
  // Close on the oldest reader with the handle; on 0 it is removed and
  // deleted, otherwise it stays registered. -1 for an unknown handle.
  std::int32_t CloseReader(ReaderHandle handle);
  // ResetTerminal, ResetCard and Transmit (always to the card) on the oldest
  // reader with the handle; 0x6201 for an unknown handle, nothing touched.
  std::int32_t ResetReader(ReaderHandle handle);
  std::int32_t ResetReaderCard(ReaderHandle handle, std::uint8_t* respLen, std::uint8_t* resp);
  std::int32_t TransmitToCard(ReaderHandle handle, std::uint8_t len, const std::uint8_t* cmd,
                              std::uint8_t* respLen, std::uint8_t* resp);
  // QueryStatus, EnumDevices and ListDevicePaths on a short-lived, unopened
  // reader made for the call and deleted on every way out. 10, 10 and 50 for
  // a missing argument or an empty type name.
  std::int32_t QueryReaderStatus(const char* typeName, std::int32_t* status);
  std::int32_t CountReaders(const char* typeName, std::int32_t* count);
  std::int32_t ListReaderPaths(const char* typeName, char* buf, std::uint32_t* bufLen,
                               std::int32_t* count);

  const ReaderList& Readers() const { return readers_; }

 private:
  ReaderHandle Register(Reader* reader, ReaderHandle handle);
  // Runs call(entry) on the oldest reader with the handle, with the reader's
  // lock held; `unknown` when no reader has the handle.
  template <typename Call>
  std::int32_t OnReader(ReaderHandle handle, std::int32_t unknown, Call call);

  ReaderFactory factory_;
  ReaderList readers_;
};

}  // namespace zelvar

#endif  // ZELVAR_EXPORTS_READER_REGISTRY_H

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
// Every operation may be called from any thread. One lock guards the whole
// list: the links, the count and each entry's turns and pins. It is held for
// the list operation alone, never while a reader's own operation runs: a
// thread waiting for its turn at a reader waits on that entry's condition,
// which lets the lock go meanwhile.
//
// Calls on a reader take turns (Take and Give): each call takes the next
// ticket of the entry when it finds it, and the calls run one at a time in
// ticket order, so they reach the reader in the order in which they found it.
// A call that holds or awaits a turn pins the entry, which keeps the reader
// alive, though no longer findable, when it is removed meanwhile; the reader
// is deleted when the last pin goes.
//
// Each entry carries the serial number of its registration, counted up from 0
// and never reused. A call notes the count when it first looks its handle up;
// when the reader it waited for is closed meanwhile, it looks again among the
// readers registered before that moment only. So a call goes on only to a
// reader that already held the same handle when the call came (the same
// software card opened twice: the oldest first), never to one opened after
// it, whatever value that one was given.
class ReaderList : public HandleBook {
 public:
  struct Entry {
    explicit Entry(Reader* r) : reader(r) {}
    Reader* reader;
    std::uint64_t serial = 0;   // the order of its registration
    Entry* prev = nullptr;
    Entry* next = nullptr;
    std::uint32_t pins = 0;     // calls holding or awaiting a turn
    std::uint32_t tickets = 0;  // the ticket the next call gets
    std::uint32_t serving = 0;  // the ticket whose call has the reader
    bool listed = true;         // still in the list (findable by its handle)
    bool closed = false;        // removed: the calls still waiting give up
    platform::Condition turn;   // signalled when `serving` moves on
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
  // none. Takes no turn: the pointer stays valid only while no other thread
  // removes that reader.
  Reader* Find(ReaderHandle handle) const;
  // Deletes the reader of the oldest entry with the handle and unlinks it: 0;
  // 10 when no entry has the handle. A reader that a call still holds is
  // deleted when that call gives it back; calls waiting for it give up.
  int Remove(ReaderHandle handle);
  // Deletes every reader, oldest first, and empties the list: 0. Readers that
  // calls still hold are unlinked here and deleted as Remove has it.
  int DeleteAll();

  std::uint32_t Count() const;
  // Whether a listed reader has the handle: the book that the registry gives
  // the readers it opens.
  bool Holds(ReaderHandle handle) const override;
  // The calls that hold or await a turn at the oldest reader with the handle
  // (0 when none has it): what a test watches to know that its threads queue.
  std::uint32_t Calls(ReaderHandle handle) const;

  // The oldest entry with the handle, once this call's turn at it has come:
  // the caller has the reader to itself until Give. When the reader was
  // removed while the call waited, the handle is looked up again among the
  // entries registered before this call first looked. Null when no such
  // entry has the handle.
  Entry* Take(ReaderHandle handle);
  // Ends the turn that Take gave.
  void Give(Entry* entry);
  // During a turn: unlinks the entry, for good (its reader was closed). The
  // calls waiting for it look the handle up again (see Take); the reader is
  // deleted when the turn ends.
  void Retire(Entry* entry);

 private:
  // All with lock_ held.
  // The oldest listed entry with the handle whose serial lies below `before`.
  Entry* Locate(ReaderHandle handle, std::uint64_t before = UINT64_MAX) const;
  void Unlink(Entry* entry);
  // Hands the turn on and drops its pin: the entry, when it is now to be
  // deleted, else null.
  Entry* PassOn(Entry* entry);

  mutable platform::Lock lock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint64_t nextSerial_ = 0;  // the serial of the next registration
};

// The registry behind the nine reader exports. The library holds one static
// instance; every result is returned to the application untranslated.
//
// Threads: every operation may be called from any thread at any time. Calls
// on different readers run in parallel; calls on one reader are serialised
// (each has the reader to itself for the whole operation), in the order in
// which they found it. CloseReader waits for the calls on the reader that came
// before it and then closes it. A call that was waiting behind a successful
// close gets the unknown-handle answer (0x6201, -1 for CloseReader), with
// nothing touched, unless another reader registered before the call came
// holds the same handle (the same software card opened twice): then the call
// goes on to that one, as it would have had it come after the close. It never
// reaches the closed reader, nor a reader opened after the call came.
// Opens and the temporary-reader queries hold no lock of the registry while
// they reach devices; the list lock is taken only to register. Each reader
// made for an open is given the list as its HandleBook, so that a reader
// picking its own handle values skips those of the readers registered.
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
  // A new reader for an open, told of the handles held.
  Reader* Make(const char* typeName);
  ReaderHandle Register(Reader* reader, ReaderHandle handle);
  // Runs call(entry) on the oldest reader with the handle, in the call's turn
  // at it; `unknown` when no reader has the handle.
  template <typename Call>
  std::int32_t OnReader(ReaderHandle handle, std::int32_t unknown, Call call);

  ReaderFactory factory_;
  ReaderList readers_;
};

}  // namespace zelvar

#endif  // ZELVAR_EXPORTS_READER_REGISTRY_H

#include "exports/reader_registry.h"

#include <memory>
#include <new>

namespace zelvar {

// ---- ReaderList -------------------------------------------------------------

ReaderList::~ReaderList() { DeleteAll(); }

int ReaderList::Add(Reader* reader) {
  if (reader == nullptr) return ZR_E_ARGUMENT;
  auto* entry = new (std::nothrow) Entry{reader, tail_, nullptr};
  if (entry == nullptr) return ZR_E_ARGUMENT;
  if (tail_ != nullptr) {
    tail_->next = entry;
  } else {
    head_ = entry;
  }
  tail_ = entry;
  ++count_;
  return ZR_OK;
}

ReaderList::Entry* ReaderList::Locate(ReaderHandle handle) const {
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (e->reader->Handle() == handle) return e;
  }
  return nullptr;
}

Reader* ReaderList::Find(ReaderHandle handle) const {
  Entry* e = Locate(handle);
  return e != nullptr ? e->reader : nullptr;
}

int ReaderList::Remove(ReaderHandle handle) {
  Entry* e = Locate(handle);
  if (e == nullptr) return ZR_E_ARGUMENT;
  delete e->reader;
  (e->prev != nullptr ? e->prev->next : head_) = e->next;
  (e->next != nullptr ? e->next->prev : tail_) = e->prev;
  delete e;
  --count_;
  return ZR_OK;
}

int ReaderList::DeleteAll() {
  for (Entry* e = head_; e != nullptr; e = e->next) delete e->reader;
  while (head_ != nullptr) {
    Entry* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  count_ = 0;
  return ZR_OK;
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
  return handle;
}

ReaderHandle ReaderRegistry::OpenReader(const char* typeName) {
  Reader* reader = factory_(typeName);
  if (reader == nullptr) return 0;
  return Register(reader, reader->Open(typeName));
}

ReaderHandle ReaderRegistry::OpenReaderByPath(const char* typeName, const char* path) {
  Reader* reader = factory_(typeName);
  if (reader == nullptr) return 0;
  return Register(reader, reader->OpenPath(path));
}

std::int32_t ReaderRegistry::CloseReader(ReaderHandle handle) {
  Reader* reader = readers_.Find(handle);
  if (reader == nullptr) return ZR_CLOSE_FAILED;
  const std::int32_t r = reader->Close();
  if (r != 0) return r;
  readers_.Remove(handle);
  return ZR_OK;
}

std::int32_t ReaderRegistry::ResetReader(ReaderHandle handle) {
  Reader* reader = readers_.Find(handle);
  return reader != nullptr ? reader->ResetTerminal() : ZR_SW_MISSING_ARGUMENT;
}

std::int32_t ReaderRegistry::ResetReaderCard(ReaderHandle handle, std::uint8_t* respLen,
                                             std::uint8_t* resp) {
  Reader* reader = readers_.Find(handle);
  return reader != nullptr ? reader->ResetCard(respLen, resp) : ZR_SW_MISSING_ARGUMENT;
}

std::int32_t ReaderRegistry::TransmitToCard(ReaderHandle handle, std::uint8_t len,
                                            const std::uint8_t* cmd, std::uint8_t* respLen,
                                            std::uint8_t* resp) {
  Reader* reader = readers_.Find(handle);
  return reader != nullptr ? reader->Transmit(len, cmd, respLen, resp, kDadCard)
                           : ZR_SW_MISSING_ARGUMENT;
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
  if (typeName == nullptr || bufLen == nullptr || count == nullptr) return ZR_E_LIST_ARGUMENT;
  std::unique_ptr<Reader> reader(factory_(typeName));
  if (!reader) return ZR_E_LIST_ARGUMENT;
  return reader->ListDevicePaths(buf, bufLen, count);
}

}  // namespace zelvar

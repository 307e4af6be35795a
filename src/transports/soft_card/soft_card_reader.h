// SoftCardReader: a software card kept in a local file. It can be opened,
// reset and asked for presence, but carries no commands.
//
// The card file operations come with the software card's own work; until then
// an open finds no card (0).
#ifndef ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H
#define ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H

#include "protocol/reader.h"

namespace zelvar {

class SoftCardReader : public Reader {
 public:
  SoftCardReader() = default;
  ~SoftCardReader() override = default;

  std::int32_t Close() override;
  ReaderHandle Open(const char* typeName) override;
  ReaderHandle OpenPath(const char* path) override;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H

#include "transports/soft_card/soft_card_reader.h"

namespace zelvar {

std::int32_t SoftCardReader::Close() { return 0; }

ReaderHandle SoftCardReader::Open(const char*) { return 0; }

ReaderHandle SoftCardReader::OpenPath(const char*) { return 0; }

}  // namespace zelvar

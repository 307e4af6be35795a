#include "transports/serial/serial_reader.h"

#include "platform/platform.h"

namespace zelvar {

std::int32_t SerialReader::Close() { return platform::Active().CloseHandle(Handle()) ? 0 : -1; }

ReaderHandle SerialReader::Open(const char*) { return 0; }

ReaderHandle SerialReader::OpenPath(const char*) { return 0; }

}  // namespace zelvar

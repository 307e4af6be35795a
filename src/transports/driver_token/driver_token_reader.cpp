#include "transports/driver_token/driver_token_reader.h"

#include "platform/platform.h"

namespace zelvar {

std::int32_t DriverTokenReader::Close() { return platform::Active().CloseHandle(Handle()) ? 0 : -1; }

ReaderHandle DriverTokenReader::Open(const char*) { return 0; }

ReaderHandle DriverTokenReader::OpenPath(const char*) { return 0; }

}  // namespace zelvar

// SerialReader: the reader on a serial port (9600 baud, 8N1).
//
// Opening and the raw transfers come with this transport's own work; until
// then an open finds no device (0) and the reader answers the Reader defaults.
#ifndef ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H
#define ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H

#include "protocol/reader.h"

namespace zelvar {

class SerialReader : public Reader {
 public:
  SerialReader() = default;
  // Releases nothing; an open device is not closed.
  ~SerialReader() override = default;

  // CloseHandle on the device handle: 0 when closed, -1 when the system
  // refused. The handle is left as it was.
  std::int32_t Close() override;
  ReaderHandle Open(const char* name) override;
  ReaderHandle OpenPath(const char* path) override;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H

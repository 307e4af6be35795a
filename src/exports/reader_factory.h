// CreateReader: turns a type name into a new, unopened reader of the class that
// serves it.
#ifndef ZELVAR_EXPORTS_READER_FACTORY_H
#define ZELVAR_EXPORTS_READER_FACTORY_H

#include "protocol/reader.h"

namespace zelvar {

// The type keys, in the order in which they are tried. Each is compared
// case-sensitively with the start of the type name; the first that matches
// chooses the class, and a name that starts with none of them names a serial
// port. KR450M comes before KR450, of which it is an extension.
//
//   QHV       DriverTokenReader
//   DORVANIK  HidModelReader of that model
//   MZR       HidModelReader of that model
//   KR450M    HidModelReader of that model
//   KR450     HidModelReader of that model
//   PALIMOR   SoftCardReader
//   TX830     HidModelReader of that model
//   PCSC      PcscReader
//   (other)   SerialReader
//
// Returns a reader on the heap that belongs to the caller (delete it through
// Reader's virtual destructor), or null when typeName is null or empty, or no
// memory is left. Nothing is opened and no device is touched.
Reader* CreateReader(const char* typeName);

// The signature of CreateReader, for a registry that makes its readers with
// another factory.
using ReaderFactory = Reader* (*)(const char* typeName);

}  // namespace zelvar

#endif  // ZELVAR_EXPORTS_READER_FACTORY_H

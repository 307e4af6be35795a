// The reader types as the tool knows them: the library's type keys in the
// order in which it tries them, what each reaches, and what its devices are.
// `types` prints this table, `list` walks it, and the diagnoses of a reader
// that did not open look a type name up in it.
#ifndef ZELVAR_TOOLS_ZELVAR_READER_TYPES_H
#define ZELVAR_TOOLS_ZELVAR_READER_TYPES_H

#include <string>

namespace zelvar::cli {

enum class TypeKind {
  kHid,       // a USB HID model: counted and listed by the library
  kToken,     // the token behind its own driver
  kSoftCard,  // the software card in a file of the current directory
  kSerial,    // any name that starts with no key: a serial port
  kOther,     // a type the library counts and lists (EnumReaders, CT_EnumDeviceByType)
};

struct TypeInfo {
  const char* key;  // "" for the serial entry, which is last
  const char* name;
  const char* reaches;
  const char* path;  // what --path names for this type
  TypeKind kind;
};

// The table, in the library's order of keys; the serial entry is last.
const TypeInfo* TypesBegin();
const TypeInfo* TypesEnd();

// The entry whose key starts `typeName` (compared case-sensitively, as the
// library does), or the serial entry.
const TypeInfo& TypeOf(const std::string& typeName);

// For a name that the library takes as a serial port: the entry whose key
// starts it when case is ignored ("kr4501"), or nullptr.
const TypeInfo* KeyInOtherCase(const std::string& typeName);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_READER_TYPES_H

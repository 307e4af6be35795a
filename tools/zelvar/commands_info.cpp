// The commands that open no reader: version, types and des.
#include <cstdio>

#include "command_output.h"
#include "reader_types.h"
#include "system.h"
#include "zelvar_reader.h"

namespace zelvar::cli {

// These commands work from the library's file name, the type table or the DES functions, and print
// through Emit or as plain text. RunVersion and RunTypes take no input that can be refused,
// whereas RunDes checks key and block first and returns through ReportUsageError before any cipher
// call.
int RunVersion(const Output& out, const char* version) {
  const std::string library = LibraryFile();
  if (out.json) {
    Emit({{"command", "version"}, {"version", version}, {"library", library}});
  } else {
    std::printf("zelvar %s (built with the ZelvarReader %s header)\nlibrary %s\n", version,
                version, library.empty() ? "(its file cannot be told)" : library.c_str());
  }
  return kExitSuccess;
}

int RunTypes(const Output& out) {
  for (const TypeInfo* type = TypesBegin(); type != TypesEnd(); ++type) {
    if (out.json) {
      Emit({{"command", "types"}, {"key", type->key}, {"name", type->name},
            {"reaches", type->reaches}, {"path", type->path}});
    } else {
      // The empty string padded to 16 columns puts the --path text under the reaches column of the
      // line above.
      std::printf("%-16s %s\n%-16s --path: %s\n", type->name, type->reaches, "", type->path);
    }
  }
  // The closing notes are for the text form only, so JSON output stays one object for each type.
  if (!out.json) {
    std::printf(
        "\n<d> is an index digit: 1 picks the first present device of the model (see zelvar list).\n"
        "Keys are compared case-sensitively at the start of the name.\n");
  }
  return kExitSuccess;
}

int RunDes(const Output& out, const std::string& operation, const std::string& keyText,
           const std::string& blockText) {
  Bytes key;
  Bytes block;
  std::string error;
  if (!ParseHex(keyText, key, error)) return ReportUsageError(out, "key: " + error);
  // DesEncrypt and DesDecrypt get bare pointers without a length, so both sizes must be settled
  // here. Seven bytes are reported as 14 hex digits, the unit the user typed.
  if (key.size() != 8) {
    return ReportUsageError(out, "key: " + std::to_string(key.size() * 2) +
                            " hex digits; a DES key has 16");
  }
  if (!ParseHex(blockText, block, error)) return ReportUsageError(out, "block: " + error);
  if (block.size() != 8) {
    return ReportUsageError(out, "block: " + std::to_string(block.size() * 2) +
                            " hex digits; a DES block has 16");
  }
  std::uint8_t output[8] = {};
  // The match is exact; other text takes the decrypt branch.
  if (operation == "encrypt") {
    DesEncrypt(output, block.data(), key.data());
  } else {
    DesDecrypt(output, block.data(), key.data());
  }
  const std::string result = FormatHex(output, sizeof output);
  if (out.json) {
    Emit({{"command", "des"}, {"operation", operation}, {"key", FormatHex(key)},
          {"input", FormatHex(block)}, {"output", result}});
  } else {
    std::printf("%s\n", result.c_str());
  }
  return kExitSuccess;
}

}  // namespace zelvar::cli

// The import-table form of the calls: with ZR_DLLIMPORT the header declares the
// exports __declspec(dllimport), so the calls go through __imp_ pointers, as
// MSVC-built callers often make them.
#define ZR_DLLIMPORT
#include <cstdint>
#include <cstdio>

#include "zelvar_reader.h"

int CheckDllImportCalls() {
  int failures = 0;
  if (CT_close(4712) != ZR_CLOSE_FAILED) {
    std::fprintf(stderr, "failed: CT_close through the import table answers -1\n");
    ++failures;
  }
  std::uint8_t respLen = 9;
  std::uint8_t resp[4] = {1, 2, 3, 4};
  if (ICC_reset(4712, &respLen, resp) != ZR_SW_MISSING_ARGUMENT || respLen != 9 || resp[0] != 1) {
    std::fprintf(stderr, "failed: ICC_reset through the import table answers 0x6201\n");
    ++failures;
  }
  std::int32_t status = -3;
  if (GetReaderStatus("", &status) != ZR_E_ARGUMENT || status != -3) {
    std::fprintf(stderr, "failed: GetReaderStatus through the import table answers 10\n");
    ++failures;
  }
  return failures;
}

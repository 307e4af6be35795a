// The import-table form of the calls, as callers that declare the exports
// dllimport make them: through the __imp_ pointers of the import library
// (__imp__CT_close@4 in the 32-bit DLL) instead of its call thunks. The
// declarations stand here on their own, in the public header's types.
#include <cstdint>
#include <cstdio>

extern "C" {
__attribute__((dllimport)) std::int32_t __stdcall CT_close(std::int32_t handle);
__attribute__((dllimport)) std::int32_t __stdcall ICC_reset(std::int32_t handle,
                                                            std::uint8_t* respLen,
                                                            std::uint8_t* resp);
__attribute__((dllimport)) std::int32_t __stdcall GetReaderStatus(const char* typeName,
                                                                  std::int32_t* status);
}

int CheckDllImportCalls() {
  int failures = 0;
  if (CT_close(4712) != -1) {
    std::fprintf(stderr, "failed: CT_close through the import table answers -1\n");
    ++failures;
  }
  std::uint8_t respLen = 9;
  std::uint8_t resp[4] = {1, 2, 3, 4};
  if (ICC_reset(4712, &respLen, resp) != 0x6201 || respLen != 9 || resp[0] != 1) {
    std::fprintf(stderr, "failed: ICC_reset through the import table answers 0x6201\n");
    ++failures;
  }
  std::int32_t status = -3;
  if (GetReaderStatus("", &status) != 10 || status != -3) {
    std::fprintf(stderr, "failed: GetReaderStatus through the import table answers 10\n");
    ++failures;
  }
  return failures;
}

// A caller of ZelvarReader.dll linked through its import library and compiled
// against the public header, as an application built with MinGW or MSVC is.
// Exits with 0 when every call gave the documented answer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zelvar_reader.h"

// In dll_consumer_dllimport.cpp: the same kind of calls made through
// dllimport declarations (the import-table form).
int CheckDllImportCalls();

namespace {

int g_failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++g_failures;
  }
}

}  // namespace

int main() {
  Expect(CT_close(4711) == ZR_CLOSE_FAILED, "CT_close of an unknown handle answers -1");
  Expect(CT_reset(4711) == ZR_SW_MISSING_ARGUMENT, "CT_reset of an unknown handle answers 0x6201");
  Expect(CT_open("") == 0, "CT_open of an empty type name answers 0");
  std::int32_t count = -7;
  Expect(EnumReaders(nullptr, &count) == ZR_E_ARGUMENT && count == -7,
         "EnumReaders without a type name answers 10");

  // FIPS 46-3 example: key 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815.
  const std::uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::uint8_t plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  const std::uint8_t cipher[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  std::uint8_t out[8] = {};
  DesEncrypt(out, plain, key);
  Expect(std::memcmp(out, cipher, sizeof out) == 0, "DesEncrypt gives the known answer");
  DesDecrypt(out, cipher, key);
  Expect(std::memcmp(out, plain, sizeof out) == 0, "DesDecrypt gives the plain text back");

  g_failures += CheckDllImportCalls();
  if (g_failures == 0) std::printf("all calls through the import library answered as documented\n");
  return g_failures == 0 ? 0 : 1;
}

/* A caller of ZelvarReader.dll built the way an MSVC-style toolchain builds
 * one: plain C against the public header, compiled for the *-pc-windows-msvc
 * target and linked with lld-link in its default mode against ZelvarReader.lib.
 * There is no C runtime: ConsumerMain is the entry point, and the few KERNEL32
 * functions it needs are declared here. Prints one line per failed call and
 * exits with 0 when every call gave the documented answer. */
#include <stdint.h>

#include "zelvar_reader.h"

#if defined(_M_IX86)
#define CONSUMER_WINAPI __stdcall
#else
#define CONSUMER_WINAPI
#endif

__declspec(dllimport) void* CONSUMER_WINAPI GetStdHandle(uint32_t which);
__declspec(dllimport) int CONSUMER_WINAPI WriteFile(void* file, const void* data, uint32_t size,
                                                    uint32_t* written, void* overlapped);
__declspec(dllimport) void CONSUMER_WINAPI ExitProcess(uint32_t code);

#define STD_OUTPUT_HANDLE ((uint32_t)-11)

static int g_failures = 0;

static void Say(const char* text) {
  uint32_t size = 0;
  uint32_t written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, size, &written, 0);
}

static void Expect(int ok, const char* what) {
  if (!ok) {
    Say("failed: ");
    Say(what);
    Say("\n");
    ++g_failures;
  }
}

static int SameBlock(const uint8_t* a, const uint8_t* b) {
  int i;
  for (i = 0; i < 8; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

void ConsumerMain(void) {
  /* FIPS 46-3 example: key 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815. */
  static const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  static const uint8_t plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  static const uint8_t cipher[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  uint8_t out[8] = {0};
  uint8_t respLen = 9;
  uint8_t resp[4] = {1, 2, 3, 4};
  int32_t count = -7;

  Say("calling ZelvarReader.dll through ZelvarReader.lib\n");
  Expect(CT_close(4711) == ZR_CLOSE_FAILED, "CT_close of an unknown handle answers -1");
  Expect(CT_reset(4711) == ZR_SW_MISSING_ARGUMENT, "CT_reset of an unknown handle answers 0x6201");
  Expect(ICC_reset(4711, &respLen, resp) == ZR_SW_MISSING_ARGUMENT && respLen == 9 && resp[0] == 1,
         "ICC_reset of an unknown handle answers 0x6201 and touches nothing");
  Expect(CT_open("") == 0, "CT_open of an empty type name answers 0");
  Expect(EnumReaders(0, &count) == ZR_E_ARGUMENT && count == -7,
         "EnumReaders without a type name answers 10");
  DesEncrypt(out, plain, key);
  Expect(SameBlock(out, cipher), "DesEncrypt gives the known answer");
  DesDecrypt(out, cipher, key);
  Expect(SameBlock(out, plain), "DesDecrypt gives the plain text back");

  if (g_failures == 0) Say("all calls answered as documented\n");
  ExitProcess(g_failures == 0 ? 0 : 1);
}

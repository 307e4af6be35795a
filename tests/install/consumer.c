/* A tiny application built against an installed ZelvarReader tree, through
 * find_package(ZelvarReader) or pkg-config. Exits 0 when the library it
 * linked answers as its header says. */
#include <stdio.h>
#include <string.h>

#include <zelvar_reader.h>

int main(void) {
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  const uint8_t cipher[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  uint8_t out[8] = {0};
  int32_t count = -7;
  DesEncrypt(out, plain, key);
  if (memcmp(out, cipher, sizeof out) != 0) {
    fprintf(stderr, "DesEncrypt gave no known answer\n");
    return 1;
  }
  if (CT_open("") != 0 || EnumReaders(NULL, &count) != ZR_E_ARGUMENT || count != -7) {
    fprintf(stderr, "the reader exports did not answer as documented\n");
    return 1;
  }
  printf("consumer: the installed library answered as documented\n");
  return 0;
}

/* ZelvarReader from C: open a reader, reset the card, send one APDU, close.
 *
 *   zelvar_example TYPE [PATH]
 *
 * TYPE is a reader type name (KR4501, COM1, /dev/ttyUSB0, PALIMOR1); with
 * PATH the reader opens on that device (CT_OpenByPath). Every result is
 * checked: exit 0 when the card answered 90 00 throughout, 1 for another
 * status word, 3 when the reader did not open, 4 when an exchange failed. */
#include <stdio.h>

#include "zelvar_reader.h"

static void print_hex(const char* label, const uint8_t* bytes, unsigned length) {
  unsigned i;
  printf("%s", label);
  for (i = 0; i < length; ++i) printf(" %02X", bytes[i]);
  printf("\n");
}

int main(int argc, char** argv) {
  /* READ BINARY: 16 bytes from offset 0 of the current file. */
  static const uint8_t read_binary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
  uint8_t resp[255];
  uint8_t resp_len;
  ReaderHandle handle;
  int32_t sw;
  int result = 0;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s TYPE [PATH]\n", argv[0]);
    return 2;
  }
  handle = argc == 3 ? CT_OpenByPath(argv[1], argv[2]) : CT_open(argv[1]);
  if (handle == 0) {
    fprintf(stderr, "%s did not open\n", argv[1]);
    return 3;
  }

  /* The answer to reset. On entry resp_len is the capacity of resp; on
   * 0x9000 it is the length of the answer. */
  resp_len = sizeof resp;
  sw = ICC_reset(handle, &resp_len, resp);
  if (sw == ZR_SW_SUCCESS) {
    print_hex("atr", resp, resp_len);
  } else if (sw == ZR_NO_ANSWER || sw == ZR_SW_MISSING_ARGUMENT) {
    fprintf(stderr, "card reset failed: no usable answer (0x%04X)\n", (unsigned)sw);
    result = 4;
  } else {
    /* A status word of the card, or the software card's 0x6200 / 0x6180. */
    fprintf(stderr, "card reset answered 0x%04X\n", (unsigned)sw);
    result = 1;
  }

  if (result == 0) {
    resp_len = sizeof resp;
    sw = ICC_tsi_api(handle, sizeof read_binary, read_binary, &resp_len, resp);
    if (sw == ZR_NO_ANSWER || sw == ZR_SW_MISSING_ARGUMENT) {
      /* The exchange failed: nothing came from the card (resp_len is 0). */
      fprintf(stderr, "READ BINARY failed: no usable answer (0x%04X)\n", (unsigned)sw);
      result = 4;
    } else {
      print_hex("data", resp, resp_len);
      printf("sw %02X %02X\n", (unsigned)(sw >> 8) & 0xFFu, (unsigned)sw & 0xFFu);
      if (sw != ZR_SW_SUCCESS) result = 1;
    }
  }

  /* CT_close answers -1 when the reader stays open (a later call may retry). */
  if (CT_close(handle) != ZR_OK) {
    fprintf(stderr, "the reader did not close\n");
    if (result == 0) result = 4;
  }
  return result;
}

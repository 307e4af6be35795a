/* An application of the installed packages: built with
 * `cc soft_card_client.c $(pkg-config --cflags --libs ZelvarReader)` and run
 * in a folder without card files. It writes the card file Quendaris7, then
 * runs a session with the software card PALIMOR7: presence, open, reset with
 * the stored answer to reset, a command (which the software card refuses),
 * close, and the card gone once its file is. Exits 0 when every answer is
 * the documented one, 1 with the first difference on standard error. */
#include <stdio.h>
#include <string.h>

#include <zelvar_reader.h>

#define CARD_FILE "Quendaris7"
#define CARD_FILE_SIZE 10656

static int failures = 0;

static void expect(const char* what, long got, long want) {
  if (got != want) {
    fprintf(stderr, "%s: %ld (0x%lX), expected %ld (0x%lX)\n", what, got, (unsigned long)got, want,
            (unsigned long)want);
    ++failures;
  }
}

int main(void) {
  static const uint8_t atr[] = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41,
                                0x52, 0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x1E};
  static uint8_t file[CARD_FILE_SIZE];
  /* A 2-byte big-endian length, the answer to reset, the rest of the card. */
  file[0] = 0;
  file[1] = (uint8_t)sizeof atr;
  memcpy(file + 2, atr, sizeof atr);
  for (size_t i = 2 + sizeof atr; i < sizeof file; ++i) file[i] = (uint8_t)(i * 7u);

  int32_t status = 0;
  expect("status before the card file exists", GetReaderStatus("PALIMOR7", &status), 0);
  expect("presence before the card file exists", status, 200);

  FILE* out = fopen(CARD_FILE, "wb");
  if (out == NULL || fwrite(file, 1, sizeof file, out) != sizeof file || fclose(out) != 0) {
    perror(CARD_FILE);
    return 1;
  }

  expect("status", GetReaderStatus("PALIMOR7", &status), 0);
  expect("presence", status, 100);
  const int32_t handle = CT_open("PALIMOR7");
  expect("CT_open handle", handle, 107);

  uint8_t answer[64];
  memset(answer, 0xA5, sizeof answer);
  uint8_t length = (uint8_t)sizeof answer;
  expect("ICC_reset", ICC_reset(handle, &length, answer), 0x9000);
  expect("answer to reset length", length, (long)sizeof atr);
  if (memcmp(answer, atr, sizeof atr) != 0) {
    fprintf(stderr, "ICC_reset gave another answer to reset than the card file holds\n");
    ++failures;
  }
  expect("the byte after the answer to reset", answer[sizeof atr], 0xA5);

  const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  uint8_t response[32];
  uint8_t responseLength = (uint8_t)sizeof response;
  expect("ICC_tsi_api on the software card",
         ICC_tsi_api(handle, (uint32_t)sizeof select, select, &responseLength, response),
         0xFFFF);
  expect("response length after the refused command", responseLength, (long)sizeof response);

  expect("CT_close", CT_close(handle), 0);
  expect("CT_close of the closed handle", CT_close(handle), -1);

  if (remove(CARD_FILE) != 0) {
    perror(CARD_FILE);
    return 1;
  }
  expect("status after the card file is gone", GetReaderStatus("PALIMOR7", &status), 0);
  expect("presence after the card file is gone", status, 200);

  if (failures != 0) return 1;
  printf("software card session: answer to reset, refused command and close as documented\n");
  return 0;
}

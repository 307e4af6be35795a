/* A small PC/SC client on libpcsclite, for the end-to-end tests:
 *
 *   zelvar_pcsc_client list
 *       the reader names, one a line
 *   zelvar_pcsc_client loop READER N
 *       N rounds of connect, SELECT (FCI and 90 00 expected), READ BINARY
 *       (00 .. 0F and 90 00), status (the reader's name, a card present,
 *       the ATR), disconnect; "N rounds" when all passed
 *   zelvar_pcsc_client send READER HEX
 *       connect and one command; the answer in hex, or the failing call
 *       and its code
 *   zelvar_pcsc_client wait READER present|empty SECONDS
 *       waits until the reader reports a card (present) or none (empty)
 *   zelvar_pcsc_client hold READER SECONDS
 *       connect, then READ BINARY again and again until a command fails
 *       ("transmit failed 0x...") or SECONDS pass; then waits for the reader
 *       to report no card ("card gone after N ms", counted from the failure)
 *   zelvar_pcsc_client keep READER SECONDS
 *       connect, READ BINARY, wait SECONDS, then READ BINARY and status on the
 *       same connection ("session intact" when both pass: a reset or removal
 *       of the card in between fails them with SCARD_W_RESET_CARD or
 *       SCARD_W_REMOVED_CARD)
 *   zelvar_pcsc_client transaction READER SECONDS
 *       connect, begin a transaction ("in transaction"), hold it SECONDS,
 *       end it ("released at T", T the CLOCK_MONOTONIC time in ms just
 *       before the transaction ended)
 *   zelvar_pcsc_client atr READER
 *       connect; the card's ATR as SCardStatus has it, in hex
 *   zelvar_pcsc_client attrib READER
 *       connect; the vendor name, vendor version and MAXINPUT attributes
 *       ("vendor NAME", "version 0x...", "maxinput N"), then what
 *       SCardSetAttrib of the vendor name answers ("set 0x...")
 *
 * Exit status 0 when every step gave what was expected, 1 otherwise, 2 for
 * bad arguments. The daemon is the one PCSCLITE_CSOCK_NAME names. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <reader.h>
#include <winscard.h>

/* Runs one PC/SC operation per process and turns its outcome into the exit status. main opens a
   single context, passes it to the function its first argument selects, and releases it once that
   function returns. Loop, Send and Hold reach the card through Connect, and the protocol chosen
   there picks the header of each later SCardTransmit. Hold and Wait follow the reader through
   SCardGetStatusChange, handing each reported state back as the known one. Results and failures
   alike are printed to stdout. */
static const BYTE kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                               0x00, 0x02, 0x47, 0x10, 0x01};
/* SCardTransmit returns the status word behind the data, so 90 00 is part of the expected bytes:
   6F 10 announces 16 bytes, which with these two and the status word makes 20. */
static const BYTE kFci[] = {0x6F, 0x10, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10,
                            0x01, 0xA5, 0x05, 0x50, 0x03, 0x5A, 0x45, 0x4C, 0x90, 0x00};
static const BYTE kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

/* Monotonic milliseconds, and a pause of that many. */
static long Milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void Pause(long ms) {
  struct timespec wait;
  wait.tv_sec = ms / 1000;
  wait.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0) {
  }
}

/* Bytes in hex, one line. */
static void PrintHex(const BYTE* bytes, DWORD length) {
  DWORD i;
  for (i = 0; i < length; ++i) printf("%02X%s", bytes[i], i + 1 < length ? " " : "\n");
}

/* Returns 1 so that a caller can print and fail in one statement, as in "return Failed(...)". */
static int Failed(const char* call, LONG rv) {
  printf("%s failed 0x%08lX (%s)\n", call, (unsigned long)rv, pcsc_stringify_error(rv));
  return 1;
}

/* Two outcomes are enough, because Connect offers T=0 and T=1 and nothing else. */
static const SCARD_IO_REQUEST* Pci(DWORD protocol) {
  return protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
}

/* Returns 0 on success; only then may the caller use the handle and protocol. The share is not
   exclusive, so other clients can be connected to the same card. */
static int Connect(SCARDCONTEXT context, const char* reader, SCARDHANDLE* card, DWORD* protocol) {
  LONG rv = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         card, protocol);
  return rv == SCARD_S_SUCCESS ? 0 : Failed("SCardConnect", rv);
}

static int Expect(SCARDHANDLE card, DWORD protocol, const BYTE* command, DWORD length,
                  const BYTE* expected, DWORD expectedLength) {
  /* Room for the longest short APDU answer: 256 data bytes and the 2 of the status word. */
  BYTE answer[258];
  DWORD answerLength = sizeof answer;
  LONG rv = SCardTransmit(card, Pci(protocol), command, length, NULL, answer, &answerLength);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardTransmit", rv);
  /* The length is compared first, so memcmp looks only at bytes the card really sent. An answer of
     the right length with other content ends here too. */
  if (answerLength != expectedLength || memcmp(answer, expected, expectedLength) != 0) {
    printf("unexpected answer of %lu bytes\n", (unsigned long)answerLength);
    return 1;
  }
  return 0;
}

/* What READ BINARY of 16 bytes answers: 00 .. 0F and 90 00. */
static const BYTE* ReadBinaryAnswer(void) {
  static BYTE binary[18];
  int i;
  for (i = 0; i < 16; ++i) binary[i] = (BYTE)i;
  binary[16] = 0x90;
  binary[17] = 0x00;
  return binary;
}

static int Loop(SCARDCONTEXT context, const char* reader, long rounds) {
  long round;
  for (round = 0; round < rounds; ++round) {
    SCARDHANDLE card;
    DWORD protocol;
    char name[256];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    LONG rv;
    if (Connect(context, reader, &card, &protocol) != 0) return 1;
    if (Expect(card, protocol, kSelect, sizeof kSelect, kFci, sizeof kFci) != 0) return 1;
    if (Expect(card, protocol, kReadBinary, sizeof kReadBinary, ReadBinaryAnswer(), 18) != 0)
      return 1;
    rv = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (rv != SCARD_S_SUCCESS) return Failed("SCardStatus", rv);
    if (strcmp(name, reader) != 0 || (state & SCARD_PRESENT) == 0 || atrLength < 2 ||
        atr[0] != 0x3B) {
      printf("SCardStatus: name %s, state 0x%lX, %lu ATR bytes\n", name, (unsigned long)state,
             (unsigned long)atrLength);
      return 1;
    }
    rv = SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS) return Failed("SCardDisconnect", rv);
  }
  printf("%ld rounds\n", rounds);
  return 0;
}

static int Send(SCARDCONTEXT context, const char* reader, const char* hex) {
  BYTE command[1024];
  BYTE answer[1024];
  DWORD length = 0;
  DWORD answerLength = sizeof answer;
  DWORD protocol;
  SCARDHANDLE card;
  LONG rv;
  while (*hex != '\0' && length < sizeof command) {
    unsigned value;
    if (*hex == ' ') {
      ++hex;
      continue;
    }
    if (sscanf(hex, "%2x", &value) != 1) return 2;
    command[length++] = (BYTE)value;
    hex += 2;
  }
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  rv = SCardTransmit(card, Pci(protocol), command, length, NULL, answer, &answerLength);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardTransmit", rv);
  PrintHex(answer, answerLength);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Hold(SCARDCONTEXT context, const char* reader, long seconds) {
  SCARDHANDLE card;
  DWORD protocol;
  SCARD_READERSTATE state;
  time_t until = time(NULL) + seconds;
  LONG rv = SCARD_S_SUCCESS;
  long failed;
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  printf("connected\n");
  fflush(stdout);
  while (time(NULL) < until) {
    BYTE answer[258];
    DWORD answerLength = sizeof answer;
    rv = SCardTransmit(card, Pci(protocol), kReadBinary, sizeof kReadBinary, NULL, answer,
                       &answerLength);
    if (rv != SCARD_S_SUCCESS) break;
  }
  if (rv == SCARD_S_SUCCESS) {
    printf("no command failed\n");
    return 1;
  }
  Failed("transmit", rv);
  failed = Milliseconds();
  memset(&state, 0, sizeof state);
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  while (time(NULL) < until) {
    rv = SCardGetStatusChange(context, 1000, &state, 1);
    if (rv != SCARD_S_SUCCESS && rv != (LONG)SCARD_E_TIMEOUT) return Failed("SCardGetStatusChange", rv);
    if (state.dwEventState & SCARD_STATE_EMPTY) {
      printf("card gone after %ld ms\n", Milliseconds() - failed);
      SCardDisconnect(card, SCARD_LEAVE_CARD);
      return 0;
    }
    state.dwCurrentState = state.dwEventState & ~(DWORD)SCARD_STATE_CHANGED;
  }
  printf("the card was still reported present\n");
  return 1;
}

static int Keep(SCARDCONTEXT context, const char* reader, long seconds) {
  SCARDHANDLE card;
  DWORD protocol, state = 0, nameLength = 0, atrLength = 0;
  LONG rv;
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  if (Expect(card, protocol, kReadBinary, sizeof kReadBinary, ReadBinaryAnswer(), 18) != 0) return 1;
  printf("connected\n");
  fflush(stdout);
  Pause(seconds * 1000);
  if (Expect(card, protocol, kReadBinary, sizeof kReadBinary, ReadBinaryAnswer(), 18) != 0) return 1;
  rv = SCardStatus(card, NULL, &nameLength, &state, &protocol, NULL, &atrLength);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardStatus", rv);
  printf("session intact\n");
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Transaction(SCARDCONTEXT context, const char* reader, long seconds) {
  SCARDHANDLE card;
  DWORD protocol;
  LONG rv;
  long released;
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  rv = SCardBeginTransaction(card);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardBeginTransaction", rv);
  printf("in transaction\n");
  fflush(stdout);
  Pause(seconds * 1000);
  released = Milliseconds();
  rv = SCardEndTransaction(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardEndTransaction", rv);
  printf("released at %ld\n", released);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Atr(SCARDCONTEXT context, const char* reader) {
  SCARDHANDLE card;
  DWORD protocol, state = 0, nameLength = 0, atrLength;
  BYTE atr[MAX_ATR_SIZE];
  LONG rv;
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  atrLength = sizeof atr;
  rv = SCardStatus(card, NULL, &nameLength, &state, &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardStatus", rv);
  PrintHex(atr, atrLength);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Attrib(SCARDCONTEXT context, const char* reader) {
  SCARDHANDLE card;
  DWORD protocol, length;
  BYTE value[256];
  uint32_t number;
  LONG rv;
  if (Connect(context, reader, &card, &protocol) != 0) return 1;
  length = sizeof value;
  rv = SCardGetAttrib(card, SCARD_ATTR_VENDOR_NAME, value, &length);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardGetAttrib(vendor)", rv);
  printf("vendor %.*s (%lu bytes)\n", (int)length, (const char*)value, (unsigned long)length);
  length = sizeof value;
  rv = SCardGetAttrib(card, SCARD_ATTR_VENDOR_IFD_VERSION, value, &length);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardGetAttrib(version)", rv);
  if (length != 4) return Failed("SCardGetAttrib(version) length", (LONG)length);
  memcpy(&number, value, 4);
  printf("version 0x%08lX\n", (unsigned long)number);
  length = sizeof value;
  rv = SCardGetAttrib(card, SCARD_ATTR_MAXINPUT, value, &length);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardGetAttrib(maxinput)", rv);
  if (length != 4) return Failed("SCardGetAttrib(maxinput) length", (LONG)length);
  memcpy(&number, value, 4);
  printf("maxinput %lu\n", (unsigned long)number);
  rv = SCardSetAttrib(card, SCARD_ATTR_VENDOR_NAME, (const BYTE*)"x", 1);
  printf("set 0x%08lX\n", (unsigned long)rv);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Wait(SCARDCONTEXT context, const char* reader, const char* what, long seconds) {
  SCARD_READERSTATE state;
  const DWORD wanted = strcmp(what, "empty") == 0 ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
  time_t until = time(NULL) + seconds;
  memset(&state, 0, sizeof state);
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  /* The comparison includes the deadline itself, so a SECONDS of 0 still normally gets one check. */
  while (time(NULL) <= until) {
    LONG rv = SCardGetStatusChange(context, 500, &state, 1);
    if (rv != SCARD_S_SUCCESS && rv != (LONG)SCARD_E_TIMEOUT) return Failed("SCardGetStatusChange", rv);
    if (rv == SCARD_S_SUCCESS && (state.dwEventState & wanted)) {
      printf("%s\n", what);
      return 0;
    }
    if (rv == SCARD_S_SUCCESS) state.dwCurrentState = state.dwEventState & ~(DWORD)SCARD_STATE_CHANGED;
  }
  printf("not %s after %ld s (state 0x%lX)\n", what, seconds, (unsigned long)state.dwEventState);
  return 1;
}

int main(int argc, char** argv) {
  SCARDCONTEXT context;
  LONG rv;
  int result = 2;
  if (argc < 2) return 2;
  rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) return Failed("SCardEstablishContext", rv);
  if (strcmp(argv[1], "list") == 0) {
    char* names = NULL;
    DWORD length = SCARD_AUTOALLOCATE;
    rv = SCardListReaders(context, NULL, (LPSTR)&names, &length);
    if (rv == SCARD_S_SUCCESS) {
      const char* name;
      for (name = names; *name != '\0'; name += strlen(name) + 1) printf("%s\n", name);
      SCardFreeMemory(context, names);
      result = 0;
    } else {
      result = Failed("SCardListReaders", rv);
    }
  } else if (strcmp(argv[1], "loop") == 0 && argc == 4) {
    result = Loop(context, argv[2], atol(argv[3]));
  } else if (strcmp(argv[1], "send") == 0 && argc == 4) {
    result = Send(context, argv[2], argv[3]);
  } else if (strcmp(argv[1], "wait") == 0 && argc == 5) {
    result = Wait(context, argv[2], argv[3], atol(argv[4]));
  } else if (strcmp(argv[1], "hold") == 0 && argc == 4) {
    result = Hold(context, argv[2], atol(argv[3]));
  } else if (strcmp(argv[1], "keep") == 0 && argc == 4) {
    result = Keep(context, argv[2], atol(argv[3]));
  } else if (strcmp(argv[1], "transaction") == 0 && argc == 4) {
    result = Transaction(context, argv[2], atol(argv[3]));
  } else if (strcmp(argv[1], "atr") == 0 && argc == 3) {
    result = Atr(context, argv[2]);
  } else if (strcmp(argv[1], "attrib") == 0 && argc == 3) {
    result = Attrib(context, argv[2]);
  }
  SCardReleaseContext(context);
  return result;
}

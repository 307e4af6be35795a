// A stand-in winscard.dll for the Wine tests (Wine's own is a stub without a
// service behind it). It exports the ANSI PC/SC calls ZelvarReader.dll uses,
// undecorated and __stdcall as the system's are, and serves a small world:
//
//   "Stand-in Reader A 0"  a card (ATR 3B 8C 80 01 5A 45 4C 56 41 52 5A 57 49 4E 45 14),
//                          T=0; SELECT 00 A4 04 00 02 3F 00 -> 61 0C, then
//                          GET RESPONSE 00 C0 00 00 0C -> 12 FCI bytes 90 00;
//                          any other command -> 6D 00
//   "Stand-in Reader B 1"  no card
//
// The environment variable ZELVAR_STANDIN_PCSC, read at each context, changes
// it: "noservice" (SCardEstablishContext -> SCARD_E_NO_SERVICE), "noreaders"
// (SCardListReadersA -> SCARD_E_NO_READERS_AVAILABLE), "removed" (the card is
// pulled after the first command it answers).
//
// Every call checks its arguments as a caller built against the system's
// header passes them (a wrong width or a wrong calling convention shows as a
// refused call or a broken stack) and answers SCARD_E_INVALID_PARAMETER
// otherwise. The state lives in the module and ends with it, so each load
// starts afresh.
#include <windows.h>
// windows.h first: the PC/SC header builds on its types.
#include <winscard.h>

#include <string.h>

static const char kReaders[] = "Stand-in Reader A 0\0Stand-in Reader B 1\0";
static const BYTE kAtr[] = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56,
                     0x41, 0x52, 0x5A, 0x57, 0x49, 0x4E, 0x45, 0x14};
static const BYTE kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
static const BYTE kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x0C};
static const BYTE kFci[] = {0x6F, 0x0A, 0x84, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01};

/* Contexts are 0x5C00 + 0x10 * slot. */
#define kContexts 8
#define kCard ((SCARDHANDLE)0x5C10)

static BOOL g_contextOpen[kContexts];
/* The context the one connection was made in. */
static SCARDCONTEXT g_connectionContext = 0;
static BOOL g_connected = FALSE;
static BOOL g_cardPresent = TRUE;
static BOOL g_fciWaiting = FALSE;
static BOOL g_removeAfterCommand = FALSE;

static BOOL Mode(const char* mode) {
  char value[32] = {0};
  const DWORD n = GetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", value, sizeof value);
  return n > 0 && n < sizeof value && strcmp(value, mode) == 0;
}

static LONG Refuse(void) { return (LONG)SCARD_E_INVALID_PARAMETER; }

static SCARDCONTEXT ContextOf(int slot) { return (SCARDCONTEXT)(0x5C00 + 0x10 * slot); }

/* The slot of an open context, or -1. */
static int Slot(SCARDCONTEXT context) {
  int slot;
  for (slot = 0; slot < kContexts; ++slot) {
    if (g_contextOpen[slot] && ContextOf(slot) == context) return slot;
  }
  return -1;
}

__declspec(dllexport) LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID reserved1,
                                                        LPCVOID reserved2, LPSCARDCONTEXT context) {
  if (scope != SCARD_SCOPE_USER || reserved1 != NULL || reserved2 != NULL || context == NULL) {
    return Refuse();
  }
  if (Mode("noservice")) return (LONG)SCARD_E_NO_SERVICE;
  g_removeAfterCommand = Mode("removed");
  int slot;
  for (slot = 0; slot < kContexts && g_contextOpen[slot]; ++slot) {
  }
  if (slot == kContexts) return (LONG)SCARD_E_NO_MEMORY;
  g_contextOpen[slot] = TRUE;
  *context = ContextOf(slot);
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
  const int slot = Slot(context);
  if (slot < 0) return (LONG)SCARD_E_INVALID_HANDLE;
  g_contextOpen[slot] = FALSE;
  if (g_connected && g_connectionContext == context) g_connected = FALSE;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR groups,
                                                    LPSTR readers, LPDWORD length) {
  if (Slot(context) < 0 || groups != NULL || length == NULL) return Refuse();
  if (Mode("noreaders")) return (LONG)SCARD_E_NO_READERS_AVAILABLE;
  const DWORD needed = sizeof kReaders;  // the final empty name's NUL included
  if (readers == NULL) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  if (*length < needed) {
    *length = needed;
    return (LONG)SCARD_E_INSUFFICIENT_BUFFER;
  }
  memcpy(readers, kReaders, needed);
  *length = needed;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout,
                                                        LPSCARD_READERSTATEA states, DWORD count) {
  if (Slot(context) < 0 || states == NULL || count != 1 || timeout != 0) return Refuse();
  SCARD_READERSTATEA* state = &states[0];
  if (strcmp(state->szReader, "Stand-in Reader A 0") == 0) {
    state->dwEventState = g_cardPresent ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    if (g_cardPresent) {
      state->cbAtr = sizeof kAtr;
      memcpy(state->rgbAtr, kAtr, sizeof kAtr);
    }
  } else if (strcmp(state->szReader, "Stand-in Reader B 1") == 0) {
    state->dwEventState = SCARD_STATE_EMPTY;
  } else {
    return (LONG)SCARD_E_UNKNOWN_READER;
  }
  if (state->dwEventState != state->dwCurrentState) state->dwEventState |= SCARD_STATE_CHANGED;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                                                DWORD protocols, LPSCARDHANDLE card,
                                                LPDWORD active) {
  if (Slot(context) < 0 || reader == NULL || card == NULL || active == NULL ||
      shareMode != SCARD_SHARE_EXCLUSIVE || protocols != (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) {
    return Refuse();
  }
  if (strcmp(reader, "Stand-in Reader B 1") == 0) return (LONG)SCARD_E_NO_SMARTCARD;
  if (strcmp(reader, "Stand-in Reader A 0") != 0) return (LONG)SCARD_E_UNKNOWN_READER;
  if (!g_cardPresent) return (LONG)SCARD_E_NO_SMARTCARD;
  if (g_connected) return (LONG)SCARD_E_SHARING_VIOLATION;
  g_connected = TRUE;
  g_connectionContext = context;
  *card = kCard;
  *active = SCARD_PROTOCOL_T0;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols,
                                                 DWORD initialization, LPDWORD active) {
  if (card != kCard || !g_connected || active == NULL || shareMode != SCARD_SHARE_EXCLUSIVE ||
      protocols != (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) || initialization != SCARD_RESET_CARD) {
    return Refuse();
  }
  if (!g_cardPresent) return (LONG)SCARD_W_REMOVED_CARD;
  g_fciWaiting = FALSE;
  *active = SCARD_PROTOCOL_T0;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  if (card != kCard || !g_connected) return (LONG)SCARD_E_INVALID_HANDLE;
  if (disposition != SCARD_RESET_CARD) return Refuse();
  g_connected = FALSE;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR name, LPDWORD nameLength,
                                               LPDWORD state, LPDWORD protocol, LPBYTE atr,
                                               LPDWORD atrLength) {
  if (card != kCard || !g_connected || atr == NULL || atrLength == NULL) return Refuse();
  if (!g_cardPresent) return (LONG)SCARD_W_REMOVED_CARD;
  if (name != NULL || nameLength == NULL) return Refuse();
  *nameLength = sizeof "Stand-in Reader A 0";
  if (state != NULL) *state = SCARD_SPECIFIC;
  if (protocol != NULL) *protocol = SCARD_PROTOCOL_T0;
  if (*atrLength < sizeof kAtr) return (LONG)SCARD_E_INSUFFICIENT_BUFFER;
  memcpy(atr, kAtr, sizeof kAtr);
  *atrLength = sizeof kAtr;
  return SCARD_S_SUCCESS;
}

__declspec(dllexport) LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci,
                                                LPCBYTE send, DWORD sendLength,
                                                LPSCARD_IO_REQUEST receivePci, LPBYTE receive,
                                                LPDWORD receiveLength) {
  if (card != kCard || !g_connected || sendPci == NULL || sendPci->dwProtocol != SCARD_PROTOCOL_T0 ||
      sendPci->cbPciLength != sizeof(SCARD_IO_REQUEST) || send == NULL || sendLength == 0 ||
      receivePci != NULL || receive == NULL || receiveLength == NULL) {
    return Refuse();
  }
  if (!g_cardPresent) return (LONG)SCARD_W_REMOVED_CARD;
  BYTE answer[sizeof kFci + 2];
  DWORD n = 2;
  if (sendLength == sizeof kSelect && memcmp(send, kSelect, sizeof kSelect) == 0) {
    answer[0] = 0x61;
    answer[1] = sizeof kFci;
    g_fciWaiting = TRUE;
  } else if (g_fciWaiting && sendLength == sizeof kGetResponse &&
             memcmp(send, kGetResponse, sizeof kGetResponse) == 0) {
    memcpy(answer, kFci, sizeof kFci);
    answer[sizeof kFci] = 0x90;
    answer[sizeof kFci + 1] = 0x00;
    n = sizeof answer;
    g_fciWaiting = FALSE;
  } else {
    answer[0] = 0x6D;
    answer[1] = 0x00;
  }
  if (*receiveLength < n) return (LONG)SCARD_E_INSUFFICIENT_BUFFER;
  memcpy(receive, answer, n);
  *receiveLength = n;
  if (g_removeAfterCommand) g_cardPresent = FALSE;
  return SCARD_S_SUCCESS;
}

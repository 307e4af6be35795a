/**
 * @file
 * ZelvarReader: the one public header.
 *
 * An application opens a reader by its type name, gets a ReaderHandle back,
 * sends ISO 7816 commands to the card in it and receives the response data
 * plus the status word. Beside the reader calls the library exports
 * single-block DES.
 *
 * Every result is a signed 32-bit integer. ISO 7816 status words share it
 * with small decimal codes; the constants below name every value a call can
 * return. The library holds no message text: a failure is told apart only by
 * the code returned and by which output arguments were written.
 *
 * Threads: every export may be called from any thread at any time; the
 * library starts no threads of its own. Calls on different readers run in
 * parallel (one reader's wait for its device holds up no other reader), and
 * so do the device queries and opens. Calls on the same handle are
 * serialised: each runs whole, its exchanges included, before the next one on
 * that handle begins, in the order in which they reach the reader. A CT_close
 * that comes while another thread is inside a call on the handle waits for
 * that call to end and then closes. A call that waited behind a successful
 * CT_close gets the unknown-handle answer (0x6201 with its buffers and their
 * lengths untouched, or -1 for CT_close) and never reaches the closed reader,
 * nor a reader opened after the call was made, even one that the system gave
 * the closed device's number. Only where another reader already held the
 * same handle when the call was made (the same software card opened twice)
 * does the call go on to that one, as it would have after the close. Because
 * a HID or token request waits for its device without a time limit, so can a
 * CT_close behind it. DesEncrypt and DesDecrypt share nothing and take no
 * lock.
 *
 * A handle value can come back: once CT_close has closed a reader, the next
 * open may get its number (a device's system handle, a software card's
 * number, a PC/SC value after 2^24 opens). A call made with the old value
 * after that open reaches the new reader. So a thread must stop using a
 * handle before it or any other thread calls CT_close on it; calls already
 * waiting inside the library when the close comes are answered as above.
 */
#ifndef ZELVAR_READER_H
#define ZELVAR_READER_H

#include <stdint.h>

/** The calling convention of every export: __stdcall in 32-bit Windows (the
 * Windows API convention, which .NET P/Invoke, VB and Delphi callers assume),
 * the platform's default everywhere else. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZR_CALL __stdcall
#else
#define ZR_CALL
#endif

/** Linkage of the exports. Outside Windows it makes them visible from the
 * shared library. On Windows it is empty, for the library and its callers
 * alike: the DLL exports through its module-definition file, and a caller
 * links through the import library (libZelvarReader.dll.a for MinGW,
 * ZelvarReader.lib for MSVC), which maps the decorated __stdcall names of
 * these declarations (CT_open@4 ...) onto the plain exports. */
#if defined(ZR_BUILDING_LIBRARY) && !defined(_WIN32)
#define ZR_API __attribute__((visibility("default")))
#else
#define ZR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Names an open reader. For device-backed readers it is the system handle of
 * the opened device; for the software card it is 100 plus the card number; for
 * a PC/SC reader an odd number from 0x50430001 to 0x5242FFFF that the library
 * hands out in turn, skipping the values open readers hold (no system handle
 * takes such a value). 0 names no reader. It stays a
 * signed 32-bit integer in the 64-bit Windows DLL too: Windows keeps kernel
 * handle values within 32 bits in every process, so a HANDLE is carried by its
 * low 32 bits and restored by sign extension.
 * Two open readers may carry the same handle: the same software card opened
 * twice, or a software card whose number gives a value an open reader holds
 * already (a software card's handle is always its number's). Calls with that
 * handle then reach the one opened first, and each CT_close closes one of
 * them, oldest first. */
typedef int32_t ReaderHandle;

/* ---- Result codes ---------------------------------------------------- */

/** Success status word (passed on from the device; the fixed answer of the
 * software card's reset operations). Any other SW1 SW2 from a device is
 * passed on unchanged as SW1 * 256 + SW2. */
#define ZR_SW_SUCCESS 0x9000
/** A required argument of a command call is missing (null pointer, zero
 * length or zero capacity), or no open reader has the handle. */
#define ZR_SW_MISSING_ARGUMENT 0x6201
/** CT_EnumDeviceByType: no buffer, or the buffer holds less than 260 bytes a
 * path; the size needed is written back. */
#define ZR_SW_BUFFER_TOO_SMALL 0x6301
/** Software card: no card file is attached. */
#define ZR_SW_NO_CARD_FILE 0x6200
/** Software card: the answer to reset cannot be delivered. */
#define ZR_SW_NO_ANSWER_TO_RESET 0x6180
/** No usable answer (command length 0, failed exchange, answer shorter than
 * two bytes or longer than the declared capacity), or the call is not
 * supported by the reader type. */
#define ZR_NO_ANSWER 0xFFFF
/** Success of the non-command calls. */
#define ZR_OK 0
/** CT_close: no open reader has the handle, or the system refused to close
 * the device. */
#define ZR_CLOSE_FAILED (-1)
/** GetReaderStatus, EnumReaders: a missing argument or an empty type name.
 * (Inside the library the same value means the HID library could not be
 * loaded; that code never reaches a caller.) */
#define ZR_E_ARGUMENT 10
/** Inside the library only: an entry point of the HID library is missing. */
#define ZR_E_HID_ENTRY_POINT 20
/** CT_EnumDeviceByType: a missing argument or an empty type name. */
#define ZR_E_LIST_ARGUMENT 50
/** Discovery of the present HID devices failed; for the PC/SC readers: the
 * PC/SC service cannot be reached (no library, no service, a call failed). */
#define ZR_E_DISCOVERY 60

/* ---- Presence status, written by GetReaderStatus --------------------- */

#define ZR_STATUS_PRESENT 100 /**< the device that the type name picks is present */
#define ZR_STATUS_ABSENT 200  /**< it is not present */
#define ZR_STATUS_UNKNOWN 500 /**< the reader type cannot tell, or discovery failed */

/* ---- Reader exports --------------------------------------------------- */

/* The timing of the command calls (a reader on a serial port has 1000 ms for
 * its answer) and the PC/SC readers are described on the reference's main
 * page, at the end of this header. */

/** Opens the reader that typeName names (a type key followed by an index digit
 * or a number, or the name of a serial port such as COM1).
 * Returns the new ReaderHandle, or 0 when typeName is null or empty, the
 * device is absent, or it cannot be opened or configured. */
ZR_API ReaderHandle ZR_CALL CT_open(const char* typeName);

/** Opens a reader of the type that typeName selects on the device that path
 * names (a HID device path, a serial port name, a token number, a card file
 * suffix, a PC/SC reader's name). Returns the new ReaderHandle, or 0 on
 * failure (also for a null path). */
ZR_API ReaderHandle ZR_CALL CT_OpenByPath(const char* typeName, const char* path);

/** Closes the reader's device and forgets the reader. A call in flight on the
 * handle in another thread is waited for first.
 * Returns 0 when closed; -1 when no open reader has the handle or the system
 * refused to close the device (the reader then stays open under its handle,
 * and a later CT_close tries again). */
ZR_API int32_t ZR_CALL CT_close(ReaderHandle handle);

/** Resets the reader itself (command 10 00 to the reader). Data in the
 * reader's answer are dropped; a bare 61 xx is followed by GET RESPONSE to
 * the reader, bounded as in ICC_tsi_api.
 * Returns the reader's status word (0x9000 on success; the software card
 * always answers 0x9000); the last 61 xx when the GET RESPONSE chain reaches
 * its bound of 255 follow-ups; 0xFFFF when no usable answer came (the
 * exchange failed, the answer was shorter than two bytes, or its data were
 * longer than the 128 bytes the library keeps for a reset answer); 0x6201
 * when no open reader has the handle. */
ZR_API int32_t ZR_CALL CT_reset(ReaderHandle handle);

/** Resets the card (command 20 00 to the reader) and returns its answer to
 * reset. On entry *respLen holds the capacity of resp in bytes; on return
 * the number of bytes placed in resp. A bare 61 xx is followed by GET
 * RESPONSE to the reader automatically, as in ICC_tsi_api.
 * Device-backed readers return:
 *   - the status word of the answer (0x9000 on success), its data in resp
 *     and their count in *respLen; resp is zeroed over the declared capacity
 *     beyond them;
 *   - the last 61 xx when the GET RESPONSE chain reaches its bound of 255
 *     follow-ups (*respLen = 0, resp zeroed over the capacity);
 *   - 0xFFFF for no usable answer (the exchange failed, the answer was
 *     shorter than two bytes) or data longer than the capacity (*respLen =
 *     0, resp zeroed over the capacity);
 *   - 0x6201 for a null argument or an unknown handle (nothing touched).
 * The software card returns 0x9000 with its stored answer to reset (resp
 * beyond it untouched), 0x6200 when no card file is attached, and 0x6180 when
 * the answer to reset cannot be delivered (a null argument, an unreadable or
 * short file, or a capacity below its length); its buffers are untouched on
 * every failure. No byte is ever written past the declared capacity. */
ZR_API int32_t ZR_CALL ICC_reset(ReaderHandle handle, uint8_t* respLen, uint8_t* resp);

/** Sends the command of len bytes (only the low 8 bits of len count) to the
 * card and returns its status word SW1 * 256 + SW2; the response data (never
 * the status word) land in resp. On entry *respLen holds the capacity of
 * resp in bytes; on return the number of data bytes placed. A bare 61 xx
 * answer is followed by GET RESPONSE (00 C0 00 00 xx) automatically, and so
 * on down the chain, each answer held to the capacity declared on entry.
 * Returns:
 *   - the status word of the answer, its data in resp and their count in
 *     *respLen; resp is zeroed over the declared capacity beyond them;
 *   - the last 61 xx when the GET RESPONSE chain reaches its bound of 255
 *     follow-ups (*respLen = 0, resp zeroed over the capacity);
 *   - 0xFFFF when the exchange failed (also for a null cmd), the answer was
 *     shorter than two bytes or its data longer than the capacity (*respLen =
 *     0, resp zeroed over the capacity);
 *   - 0xFFFF when the low 8 bits of len are 0, and for the software card,
 *     which carries no commands (nothing touched in either);
 *   - 0x6201 for a null respLen or resp or an unknown handle (nothing
 *     touched).
 * No byte is ever written past the declared capacity. */
ZR_API int32_t ZR_CALL ICC_tsi_api(ReaderHandle handle, uint32_t len, const uint8_t* cmd,
                                   uint8_t* respLen, uint8_t* resp);

/** Tells whether the device that typeName picks is present: writes 100
 * (present; for PC/SC a card in the reader), 200 (absent) or 500 (the reader
 * type cannot tell, or discovery failed) to *status and returns 0. Returns 10 for a null or empty argument
 * and, for the software card, 50 when the card file name would be longer
 * than 511 characters (status untouched in both cases). */
ZR_API int32_t ZR_CALL GetReaderStatus(const char* typeName, int32_t* status);

/** Counts the present devices of the type that typeName names and writes the
 * count to *count. Returns 0; 10 for a null or empty argument; 60 when
 * discovery failed; 0xFFFF when the reader type cannot count (count
 * untouched in all failures). */
ZR_API int32_t ZR_CALL EnumReaders(const char* typeName, int32_t* count);

/** Lists the device paths of the present devices of the type that typeName
 * names. On entry *bufLen holds the size of buf in bytes (buf may be null).
 * Writes the number of paths to *count. With no device present returns 0
 * and touches neither buf nor *bufLen. When buf is null or *bufLen is below
 * 260 bytes a path (or below what the paths really take), writes the size
 * needed to *bufLen and returns 0x6301. Otherwise copies the paths back to
 * back, each with its NUL terminator, and returns 0; *bufLen stays as given
 * and the bytes after the last terminator are untouched.
 * Returns 50 for a null or empty argument, 60 when discovery failed and
 * 0xFFFF when the reader type cannot list (nothing written in these). */
ZR_API int32_t ZR_CALL CT_EnumDeviceByType(const char* typeName, char* buf, uint32_t* bufLen,
                                           int32_t* count);

/* ---- DES exports ------------------------------------------------------ */

/** @{ */
/** Single-block DES (FIPS 46-3, one block in electronic-codebook mode).
 * Arguments in order: output (8 writable bytes), input block (8 bytes), key
 * (8 bytes). The low bit of each key byte is a parity bit and is ignored, not
 * checked; every key is accepted, the weak ones too. Input and key are read in
 * full before the output is written, so the output may be the same buffer as
 * the input (in place) or the key. No state is kept between calls. A null
 * pointer makes the call return without effect: nothing is written. */
ZR_API void ZR_CALL DesEncrypt(uint8_t* output, const uint8_t* input, const uint8_t* key);
ZR_API void ZR_CALL DesDecrypt(uint8_t* output, const uint8_t* input, const uint8_t* key);
/** @} */

#ifdef __cplusplus
}
#endif

/** @mainpage ZelvarReader
 *
 * A small C library through which applications talk to smart-card readers
 * and USB security tokens, declared in the one header zelvar_reader.h.
 *
 * @section use The life of a reader
 * -# Open a reader by its type name with CT_open (a type key such as KR450
 *    followed by an index digit, PALIMOR followed by a card number, or the
 *    name of a serial port such as COM1 or /dev/ttyUSB0), or on one device
 *    with CT_OpenByPath. Both give a ReaderHandle, or 0 when the reader did
 *    not open.
 * -# Reset the card with ICC_reset (its answer to reset), send commands to
 *    it with ICC_tsi_api (the response data and the status word), reset the
 *    reader with CT_reset.
 * -# Close it with CT_close.
 *
 * GetReaderStatus, EnumReaders and CT_EnumDeviceByType ask about the devices
 * of a type without opening one. DesEncrypt and DesDecrypt are single-block
 * DES.
 *
 * @section results Results
 * Every call returns one signed 32-bit integer: ISO 7816 status words share
 * it with small decimal codes, each named by a constant of the header
 * (ZR_SW_SUCCESS, ZR_NO_ANSWER, ZR_OK ...). The library holds no message
 * text and writes no log.
 *
 * @section threads Threads
 * The library starts no threads of its own, and every call may be made from
 * any thread, overlapping calls on other threads: calls on different readers
 * run in parallel, calls on one handle one after the other (the thread rule
 * at the top of the header has the details). A thread stops using a handle
 * before CT_close is called on it: once closed, the value may come back with
 * the next open, naming another reader.
 *
 * @section timing Timing of the command calls
 * CT_reset, ICC_reset and ICC_tsi_api: a reader on
 * a serial port must send its whole answer within 1000 ms of the command
 * being written. When the line stays silent past that, reports a line error
 * (overrun, parity, framing, break), the answer would exceed 256 bytes, or
 * the answer is too short to carry a status word (a length byte of 0 or 1),
 * the call answers 0xFFFF with no data. On Linux the calling thread sleeps
 * while it waits; on Windows it polls the port back to back.
 *
 * A serial command gets its own answer or none (0xFFFF): the library keeps
 * account of the line between commands and writes a command only when the
 * next block can only be its answer.
 *   - The answer of a command that failed may still come. Before the next
 *     command goes out the library waits for it and reads it away by its own
 *     length byte, until it is in or the line has been quiet for 3000 ms since
 *     that command (at most 3000 ms in one call, which otherwise fails unsent).
 *   - Bytes that belong to no answer (waiting before a command, following an
 *     answer, a line error) are read away until the line has been quiet for
 *     50 ms; when it is not quiet within 500 ms, the command fails unsent.
 *   - A command that follows an answer within 5 ms waits until 5 ms have
 *     passed with nothing more on the line; a byte in that time (an echo, a
 *     trailing CR) is read away as above.
 * What a line without sequence numbers cannot tell: a byte of noise that
 * arrives only after the command went out (a stray byte later than 5 ms
 * after an answer that the command followed at once) is taken as the start of
 * the answer, an answer later than 3000 ms of quiet reaches the command
 * after it, and a command that went out only in part may make the reader take
 * the first bytes of the next one for its rest. One exchange lasts at most a
 * little over 4.5 s (an owed answer read away, 500 ms of settling, 1000 ms
 * for the answer), a little over 1 s on a line in order; a GET RESPONSE the
 * library sends by itself is one exchange more. On Linux a write that the
 * port does not take gives up after 500 ms.
 *
 * HID readers and the driver token wait for their device without a time
 * limit; a PC/SC reader waits as long as the PC/SC service takes.
 *
 * @section pcsc PC/SC readers
 * Type key PCSC: any reader the system's PC/SC service
 * serves, through winscard.dll on Windows and libpcsclite.so.1 on Linux, both
 * loaded only while a PC/SC reader is in use (the library does not link them
 * and works where they are absent).
 *   - Naming: "PCSC" and an index digit, the last character: 1 the first
 *     reader in the service's order, 2 the second ...; 0, no digit or another
 *     character the first. CT_OpenByPath("PCSC", name) opens the reader of
 *     exactly that name (as CT_EnumDeviceByType lists them).
 *   - CT_open connects to the card exclusively (T=0 or T=1, as the card
 *     offers): a second open of the same reader, here or in another
 *     application, answers 0 until CT_close. No card, no such reader, no
 *     service or no library: 0, at once. A reader another application holds
 *     (a connection, or a transaction on one) is refused at once as well,
 *     without connecting (the service would make the connect wait for the
 *     end of the transaction); only a transaction begun in the moment
 *     between that look and the connect can still make CT_open wait.
 *   - ICC_reset resets the card and returns its answer to reset with 0x9000;
 *     CT_reset answers 0x9000 and sends nothing; ICC_tsi_api sends the command
 *     to the card, GET RESPONSE on a bare 61 xx included. A card that was
 *     pulled gives 0xFFFF until ICC_reset finds a card again. A service that
 *     stopped or restarted takes the connection with it: every call on the
 *     handle, ICC_reset too, gives 0xFFFF; CT_close (0) and a new CT_open
 *     reach the reader again.
 *   - CT_close disconnects with a reset of the card, so that the next
 *     application does not find it in the state this one left (a verified
 *     PIN, a selected application); -1 when the service refuses the
 *     disconnect of a connection that still exists.
 *   - GetReaderStatus: 100 a card is in the reader the name picks, 200 no
 *     card or no such reader, 500 PC/SC unavailable or the reader listed
 *     with its device lost (a state the service does not know). EnumReaders and
 *     CT_EnumDeviceByType count and list the reader names; 60 when PC/SC is
 *     unavailable.
 *   - The handle is a value the library hands out, not a system handle: odd
 *     values from 0x50430001 in turn, starting over after 2^24 of them, and
 *     skipping every value an open reader holds.
 *   - PC/SC readers may be used from several threads at once; the calls on
 *     the PC/SC library's process-wide state that answer at once take turns
 *     inside the library, commands and connects do not.
 */

#endif /* ZELVAR_READER_H */

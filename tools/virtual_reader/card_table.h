// The virtual reader's card: the built-in answers and the table file that
// extends them. A card setup is the answer to reset and a list of
// command/answer entries; it configures the shared DeviceModel, which then
// answers the blocks.
//
// Table file: one entry a line; '#' starts a comment running to the end of the
// line; blank lines are ignored; hex bytes are written with or without spaces,
// in either case.
//
//   atr: 3B 02 14 50                  the card's answer to reset (1 to 253 bytes)
//   00 B0 00 00 02 : 12 34 90 00      COMMAND : ANSWER (data then SW1 SW2)
//   00 CA 01 00 00 : 61 04 | 01 02 03 04 90 00
//                                     a chain: a bare 61 xx, then what the
//                                     GET RESPONSE 00 C0 00 00 xx fetches, ...
//
// A command is compared whole (1 to 255 bytes); every answer has 2 to 255
// bytes, and every answer of a chain but the last is a bare 61 xx. A later
// entry for the same command replaces an earlier one, the built-in ones too.
#ifndef ZELVAR_TOOLS_VIRTUAL_READER_CARD_TABLE_H
#define ZELVAR_TOOLS_VIRTUAL_READER_CARD_TABLE_H

#include <istream>
#include <string>
#include <vector>

#include "platform/sim/device_model.h"

namespace zelvar::virtual_reader {

using sim::Bytes;

struct CardEntry {
  Bytes command;
  std::vector<Bytes> answers;
};

struct CardSetup {
  Bytes atr;
  std::vector<CardEntry> entries;
};

// The built-in card: its answer to reset, SELECT of its application answered
// 61 xx with the FCI waiting for GET RESPONSE, and a READ BINARY of 16 bytes.
CardSetup BuiltInCard();

// Hex bytes in either case, with or without blanks between them; false for
// any other character, a blank inside a byte, a lone digit or no byte at all.
bool ParseHex(const std::string& text, Bytes* bytes);

// Reads a table file's lines into `setup`: entries are appended in order, an
// atr line replaces the answer to reset. On the first malformed line it stops
// and answers false with that line's number (from 1) and what is wrong with it.
bool ReadTable(std::istream& in, CardSetup* setup, int* errorLine, std::string* error);

// Checks an answer to reset against its own format bytes: T0 and each TDi
// say which interface bytes follow and how many historical bytes; when a TDi
// names a protocol other than T=0 the answer must end in the check byte TCK,
// which makes the XOR of T0 to TCK zero. An empty string when it holds, else
// what is wrong (a wrong or missing TCK, bytes missing or left over, a TS
// that is no convention, more than 33 bytes); the reader of answers to reset
// that zelvar explains them with (tools/atr) makes the check. The
// program only warns: a card with a broken answer is worth serving to test a
// host with.
std::string CheckAnswerToReset(const Bytes& atr);

// Gives `model` the card: its answer to reset and every entry in order.
void Configure(const CardSetup& setup, sim::DeviceModel* model);

}  // namespace zelvar::virtual_reader

#endif  // ZELVAR_TOOLS_VIRTUAL_READER_CARD_TABLE_H

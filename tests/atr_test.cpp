// The reader of answers to reset (tools/atr), against a table of answers of
// real cards as published in the list of known answers that pcsc-tools
// ships, and the matching of that list's entries (tools/zelvar/card_list).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "atr.h"
#include "card_list.h"
#include "hex.h"

namespace zelvar {
namespace {

// A text that does not parse is reported with the parser's own message, but EXPECT lets the test
// go on, so the caller then works with whatever bytes hold at that point.
atr::Bytes FromHex(const std::string& text) {
  cli::Bytes bytes;
  std::string error;
  EXPECT_TRUE(cli::ParseHex(text, bytes, error)) << text << ": " << error;
  return bytes;
}

// Answers the first field of that name, or null when there is none, so callers assert before they
// dereference. The pointer leads into answer.fields and is good only as long as the answer lives
// and its fields are not changed.
const atr::Field* FindField(const atr::Answer& answer, const std::string& name) {
  for (const atr::Field& field : answer.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// One row of the table. The texts are looked for as parts of the parser's wording, so a message
// may say more than the row does; the protocols and the two flags are compared exactly.
struct AtrCase {
  const char* what;
  const char* atr;
  const char* problem;  // a part of the first problem; "" for a well-formed answer
  // Compared as a whole, order included. An answer without TD1 still expects {0}, since T=0 is
  // what a card offers when it names no protocol.
  std::vector<int> protocols;
  // What the protocols call for, not what was received: the rows cut off before their check byte
  // expect true as well.
  bool tckRequired;
  // Fields present and a part of what each says.
  std::vector<std::pair<const char*, const char*>> fields;
  const char* category;  // a part of the category's meaning ("" for no historical bytes)
  const char* status;    // a part of the status indicator ("" for none)
  bool contactless;
};

TEST(AnswerToReset, RealAnswersAreReadByteByByte) {
  // The expected lengths follow from T0 and the TD bytes. In the row cut off in its historical
  // bytes, TS, T0 and eight interface bytes make 10, the low half of T0 (DB) adds 11 historical
  // bytes, and T=1 adds TCK: 22 bytes called for, 13 there. With T=0 alone no TCK is counted, so
  // 3B 02 14 50 is complete at 2 + 2 = 4 bytes and a fifth byte is left over.
  const std::vector<AtrCase> cases = {
      {"T=0 only, no interface byte, no TCK", "3B 02 14 50", "", {0}, false,
       {{"TS", "direct convention"}, {"T0", "no interface bytes; 2 historical bytes"}},
       "14: a proprietary format", "", false},
      {"T=0 only with TB1 TC1 and compact-TLV objects", "3B 6E 00 00 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00",
       "", {0}, false,
       {{"T0", "TB1 TC1 follow; 14 historical bytes"},
        {"TB1", "no programming voltage"},
        {"TC1", "extra guard time 0 etu"}},
       "80: compact-TLV objects", "life cycle status 00 (no information given), status word 90 00",
       false},
      {"T=0 with TC2: the work waiting time", "3B 85 40 20 68 01 01 00 00", "", {0}, false,
       {{"TD1", "T=0; TC2 follows"}, {"TC2", "WI=32: work waiting time 960 x 32 x Fi/f"}},
       "68: a proprietary format", "", false},
      {"inverse convention", "3F 05 DC 20 FC 00 01", "", {0}, false, {{"TS", "inverse convention"}},
       "DC: a proprietary format", "", false},
      {"T=0 and T=1 with TCK, T=1 parameters and global bytes",
       "3B DB 96 00 80 B1 FE 45 1F 83 00 12 23 3F 53 65 49 44 0F 90 00 F1", "", {0, 1}, true,
       {{"TA1", "Fi=512, Di=32, f max 5 MHz: 16 clock cycles an etu"},
        {"TD2", "T=1; TA3 TB3 TD3 follow"},
        {"TA3", "IFSC 254 bytes"},
        {"TB3", "BWI=4, CWI=5"},
        {"TD3", "T=15 (global interface bytes); TA4 follows"},
        {"TA4", "clock stop in state H; class A (5 V), B (3 V)"},
        {"TCK", "right"}},
       "00: compact-TLV objects, then a status indicator",
       "life cycle status 0F (termination state), status word 90 00", false},
      {"T=1 only with TCK", "3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF 00 00 00 80 6A 82 5E", "",
       {1}, true,
       {{"TA1", "Fi=512, Di=16"}, {"TD1", "T=1; TD2 follows"}, {"TB3", "BWI=9, CWI=15"},
        {"TCK", "right"}},
       "00: compact-TLV objects", "", false},
      {"contactless storage card through a PC/SC reader",
       "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A", "", {0, 1}, true,
       {{"TD1", "T=0; TD2 follows"}, {"TD2", "T=1; no more interface bytes"}, {"TCK", "right"}},
       "80: compact-TLV objects", "", true},
      {"contactless ISO 14443-4 card (type B) through a PC/SC reader",
       "3B 88 80 01 00 00 00 00 00 00 00 00 09", "", {0, 1}, true, {{"TCK", "right"}},
       "00: compact-TLV objects", "", true},
      {"contactless ISO 14443-4 card (type A) through a PC/SC reader", "3B 81 80 01 80 80", "", {0, 1},
       true, {{"TCK", "right"}}, "80: compact-TLV", "", true},
      {"a wrong TCK", "3B DB 96 00 80 B1 FE 45 1F 83 00 12 23 3F 53 65 49 44 0F 90 00 F0",
       "the check byte TCK of the answer to reset is F0, but the XOR of T0 to the last historical "
       "byte is F1",
       {0, 1}, true, {{"TCK", "wrong: the XOR of T0 to the last historical byte is F1"}},
       "00: compact-TLV", "", false},
      {"truncated in the interface bytes", "3B DB 96 00 80 B1",
       "has 6 bytes, but its T0 and TD bytes call for", {0, 1}, true, {{"TD2", "T=1"}}, "", "",
       false},
      {"truncated in the historical bytes", "3B DB 96 00 80 B1 FE 45 1F 83 00 12 23",
       "has 13 bytes, but its T0 and TD bytes call for 22 (with the check byte TCK)", {0, 1}, true,
       {{"TA4", "clock stop"}}, "00: compact-TLV", "", false},
      {"a byte after a T=0-only answer", "3B 02 14 50 11",
       "has 5 bytes, but its T0 and TD bytes call for 4 (it indicates only T=0, so it has no check "
       "byte TCK)",
       {0}, false, {{"extra", "only T=0 is offered"}}, "14: a proprietary format", "", false},
      {"a TS that is no convention", "3C 00", "TS is 3C, neither 3B", {0}, false, {}, "", "", false},
  };
  for (const AtrCase& c : cases) {
    SCOPED_TRACE(c.what);
    const atr::Answer answer = atr::Parse(FromHex(c.atr));
    if (c.problem[0] == '\0') {
      // The message after << is evaluated only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(answer.problems.empty()) << answer.problems.front();
      EXPECT_EQ(atr::Check(answer.bytes), "");
    } else {
      // ASSERT, because front() below needs an element. It leaves the whole test, so the rows
      // after a failing one are not run.
      ASSERT_FALSE(answer.problems.empty());
      EXPECT_NE(answer.problems.front().find(c.problem), std::string::npos) << answer.problems.front();
      // Check has to give exactly the first problem Parse found, so the order in which problems
      // are recorded matters to its callers.
      EXPECT_EQ(atr::Check(answer.bytes), answer.problems.front());
    }
    EXPECT_EQ(answer.protocols, c.protocols);
    EXPECT_EQ(answer.tckRequired, c.tckRequired);
    // Only the listed fields are looked up; an answer may have others that the row does not
    // mention.
    for (const auto& [name, meaning] : c.fields) {
      const atr::Field* field = FindField(answer, name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_NE(field->meaning.find(meaning), std::string::npos) << name << ": " << field->meaning;
    }
    // An empty text would be found in any category, so a row without historical bytes needs an
    // exact comparison.
    if (c.category[0] == '\0') {
      EXPECT_EQ(answer.historical.category, "");
    } else {
      EXPECT_NE(answer.historical.category.find(c.category), std::string::npos)
          << answer.historical.category;
    }
    // A row with an empty status leaves the status indicator unchecked.
    if (c.status[0] != '\0') {
      EXPECT_NE(answer.historical.status.find(c.status), std::string::npos) << answer.historical.status;
    }
    EXPECT_EQ(answer.contactless, c.contactless);
  }
}

TEST(AnswerToReset, FieldsStandAtTheirOffsetsAndTheHistoricalBytesSplitIntoObjects) {
  const atr::Answer answer =
      atr::Parse(FromHex("3B DB 96 00 80 B1 FE 45 1F 83 00 12 23 3F 53 65 49 44 0F 90 00 F1"));
  std::vector<std::string> names;
  for (const atr::Field& field : answer.fields) {
    // The offset counts from TS at 0 and indexes the bytes of the answer itself.
    EXPECT_EQ(field.value, answer.bytes[field.offset]) << field.name;
    names.push_back(field.name);
  }
  // Fields come in the order of transmission. The high half of each of T0 and the TD bytes tells
  // which bytes follow, with 1 for TA, 2 for TB, 4 for TC and 8 for TD. T0 = DB has D = 8 + 4 + 1,
  // hence TA1, TC1 and TD1 but no TB1; TD1 = 80 announces TD2 alone. Historical bytes are not
  // listed as fields.
  EXPECT_EQ(names, (std::vector<std::string>{"TS", "T0", "TA1", "TC1", "TD1", "TD2", "TA3", "TB3",
                                             "TD3", "TA4", "TCK"}));
  EXPECT_EQ(answer.historical.bytes, FromHex("00 12 23 3F 53 65 49 44 0F 90 00"));
  // After the category byte 00, the byte 12 is tag 1 with 2 bytes (23 3F) and 53 is tag 5 with 3
  // bytes (65 49 44, "eID" in ASCII). The last three bytes, 0F 90 00, are the status indicator and
  // not a third object.
  ASSERT_EQ(answer.historical.objects.size(), 2u);
  EXPECT_EQ(answer.historical.objects[0].name, "country code");
  EXPECT_EQ(answer.historical.objects[0].data, FromHex("23 3F"));
  EXPECT_EQ(answer.historical.objects[1].name, "card issuer's data");
  EXPECT_EQ(answer.historical.objects[1].meaning, "\"eID\"");
  EXPECT_TRUE(answer.tckPresent);
  EXPECT_TRUE(answer.tckValid);

  // The PC/SC form of a storage card: the identifier's parts named.
  const atr::Answer storage =
      atr::Parse(FromHex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"));
  ASSERT_EQ(storage.historical.objects.size(), 1u);
  // 4F is taken here as a whole tag with its length in the next byte, 0C = 12, which the
  // identifier fills exactly. Split like the other objects it would be tag 4 with 15 bytes, though
  // only 13 remain.
  EXPECT_EQ(storage.historical.objects[0].tag, 0x4Fu);
  EXPECT_NE(storage.historical.objects[0].meaning.find(
                "RID A0 00 00 03 06, standard 03 (ISO 14443 A, part 3), card name 00 01"),
            std::string::npos)
      << storage.historical.objects[0].meaning;

  // An object that claims more bytes than there are is a note, not a crash.
  const atr::Answer overrun = atr::Parse(FromHex("3B 04 80 35 01 02"));
  // 35 is tag 3 with 5 bytes, but only 2 follow. The answer has the 2 + 4 bytes its T0 calls for,
  // so the overrun is no problem of the answer as a whole.
  ASSERT_EQ(overrun.historical.notes.size(), 1u);
  EXPECT_NE(overrun.historical.notes[0].find("runs past the end"), std::string::npos);
  EXPECT_TRUE(overrun.problems.empty());
}

TEST(AnswerToReset, EveryTruncationOfARealAnswerIsAProblemAndReadsNoByteTwice) {
  const atr::Bytes whole =
      FromHex("3B DB 96 00 80 B1 FE 45 1F 83 00 12 23 3F 53 65 49 44 0F 90 00 F1");
  // Runs from no bytes at all to 21 of the 22, where only TCK is missing; the whole answer is left
  // out because it is well formed.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const atr::Answer answer = atr::Parse(atr::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_FALSE(answer.problems.empty());
    // One flag for each byte of the shortened answer. The offset is asserted to be in range before
    // it is used as an index, and with length 0 this means that no field may be reported.
    std::vector<bool> seen(length, false);
    for (const atr::Field& field : answer.fields) {
      ASSERT_LT(field.offset, length) << field.name;
      EXPECT_FALSE(seen[field.offset]) << field.name;
      seen[field.offset] = true;
    }
  }
  EXPECT_NE(atr::Check({}).find("empty"), std::string::npos);
  atr::Bytes tooLong = FromHex("3B 0F");
  tooLong.resize(34, 0x41);  // 32 bytes after T0's 15 historical ones: left over
  // T0 = 0F calls for only 17 bytes, and 34 is one more than the limit. The limit is expected as
  // the last problem, so others may stand before it.
  EXPECT_NE(atr::Parse(tooLong).problems.back().find("it has at most 33"), std::string::npos);
}

// An entry starts at the left margin and its description lines start with a tab. The result holds
// the description lines of the matching entries in list order, without the tab and one element a
// line. An entry has to match the answer from end to end, so the one with a further 11 is not
// reported, and letter case does not count on either side.
TEST(CardList, EntriesMatchAsPlainAnswersOrAsExpressions) {
  const std::string list =
      "# comment line\n"
      "3B 02 14 50\n"
      "\tA plain entry\n"
      "\tits second line\n"
      "\n"
      "3B 02 14 ..\n"
      "\tAny last byte\n"
      "\n"
      "3b 02 [0-9]4 50\n"
      "\tA character class, written in lower case\n"
      "\n"
      "3B 02 ((14 50\n"
      "\tA broken expression: skipped\n"
      "\n"
      "3B 02 14 50 11\n"
      "\tA longer answer: no match\n";
  std::istringstream in(list);
  EXPECT_EQ(cli::MatchCardList(in, "3b 02 14 50"),
            (std::vector<std::string>{"A plain entry", "its second line", "Any last byte",
                                      "A character class, written in lower case"}));
  // The first call has read its stream, so the second search needs a fresh one. No match gives an
  // empty result.
  std::istringstream again(list);
  EXPECT_EQ(cli::MatchCardList(again, "3B 00"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvar

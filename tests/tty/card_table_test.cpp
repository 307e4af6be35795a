// The virtual reader's card: the table file format and the card it makes,
// asked through the device model as the reader asks it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "card_table.h"
#include "platform/sim/device_model.h"

namespace zelvar::virtual_reader {
namespace {

// The device model's answer (data and status word, without LEN) to a command
// for the card.
Bytes CardAnswer(sim::DeviceModel& model, const Bytes& command) {
  Bytes block{0x02, 0x00, static_cast<std::uint8_t>(command.size())};
  block.insert(block.end(), command.begin(), command.end());
  const Bytes response = model.Answer(block);
  return Bytes(response.begin() + 1, response.end());
}

Bytes ResetAnswer(sim::DeviceModel& model) {
  const Bytes response = model.Answer(Bytes{0x01, 0x00, 0x02, 0x20, 0x00});
  return Bytes(response.begin() + 1, response.end());
}

TEST(CardTable, BuiltInCardAnswersAsDocumented) {
  sim::DeviceModel model;
  Configure(BuiltInCard(), &model);
  EXPECT_EQ(ResetAnswer(model),
            (Bytes{0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41, 0x52, 0x52, 0x45, 0x41,
                   0x44, 0x45, 0x52, 0x1E, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47,
                                    0x10, 0x01}),
            (Bytes{0x61, 0x12}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xC0, 0x00, 0x00, 0x12}),
            (Bytes{0x6F, 0x10, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01, 0xA5, 0x05,
                   0x50, 0x03, 0x5A, 0x45, 0x4C, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}),
            (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xB0, 0x00, 0x00, 0x11}), (Bytes{0x6D, 0x00}));
}

TEST(CardTable, TableExtendsAndOverridesTheBuiltInCard) {
  std::istringstream table(
      "# a comment line\n"
      "\n"
      "ATR: 3b 02 14 50   # the answer to reset, lower case\n"
      "00B0000010 : 0102 9000\n"  // replaces the built-in READ BINARY
      "\t80 ca 00 01 00:61 03|AA BB CC 90 00\n"
      "80 CA 00 02 00 : 6A 82\n"
      "80 CA 00 02 00 : 90 00   # a later line for the same command wins\n");
  CardSetup card = BuiltInCard();
  int line = 0;
  std::string problem;
  ASSERT_TRUE(ReadTable(table, &card, &line, &problem)) << line << ": " << problem;

  sim::DeviceModel model;
  Configure(card, &model);
  EXPECT_EQ(ResetAnswer(model), (Bytes{0x3B, 0x02, 0x14, 0x50, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}), (Bytes{0x01, 0x02, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x80, 0xCA, 0x00, 0x01, 0x00}), (Bytes{0x61, 0x03}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}),
            (Bytes{0xAA, 0xBB, 0xCC, 0x90, 0x00}));
  EXPECT_EQ(CardAnswer(model, Bytes{0x80, 0xCA, 0x00, 0x02, 0x00}), (Bytes{0x90, 0x00}));
  // What the table does not name is still the built-in card's.
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47,
                                    0x10, 0x01}),
            (Bytes{0x61, 0x12}));
}

TEST(CardTable, MalformedLinesAreRefusedWithTheirNumber) {
  const std::string longHex = [] {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "00";
    return text;
  }();
  const std::string atr254 = longHex.substr(0, 254 * 2);
  const char* lines[] = {
      "00 A4",                      // no answer
      "00 A4 : 9",                  // odd number of digits
      "00 A4 : 90 0G",              // not hex
      "zz : 90 00",                 // command not hex
      " : 90 00",                   // no command
      "00 A4 :",                    // no answer after the colon
      "00 A4 : 90",                 // answer without a whole status word
      "00 A4 : 90 00 | 6A 82",      // a chain must begin with a bare 61 xx
      "00 A4 : 61 02 0A | 90 00",   // ... and only that
      "00 A4 : 61 02 |",            // empty last answer
      "00 A4 : 61 02 || 90 00",     // empty middle answer
      "atr:",                       // empty answer to reset
      "atr: 3B 0",                  // odd digits
      "atrx: 3B 00",                // neither an atr line nor hex
  };
  for (const char* bad : lines) {
    std::istringstream table(std::string("# comment\n\n") + bad + "\n00 B0 : 90 00\n");
    CardSetup card;
    int line = 0;
    std::string problem;
    EXPECT_FALSE(ReadTable(table, &card, &line, &problem)) << bad;
    EXPECT_EQ(line, 3) << bad;
    EXPECT_FALSE(problem.empty()) << bad;
  }
  // Lengths that a block's LEN byte cannot carry.
  const std::string tooLong[] = {longHex + " : 90 00", "00 A4 : " + longHex,
                                 "atr: " + atr254};
  for (const std::string& bad : tooLong) {
    std::istringstream table(bad + "\n");
    CardSetup card;
    int line = 0;
    std::string problem;
    EXPECT_FALSE(ReadTable(table, &card, &line, &problem)) << bad.substr(0, 16);
    EXPECT_EQ(line, 1);
  }
  // The longest that fit are taken.
  std::istringstream fits(longHex.substr(2) + " : " + longHex.substr(6) + "9000\natr: " +
                          atr254.substr(2) + "\n");
  CardSetup card;
  int line = 0;
  std::string problem;
  EXPECT_TRUE(ReadTable(fits, &card, &line, &problem)) << line << ": " << problem;
}

// The example shipped beside the program stays a valid table.
TEST(CardTable, ExampleTableReads) {
  std::ifstream example(std::string(ZELVAR_SOURCE_DIR) + "/tools/virtual_reader/example.table");
  ASSERT_TRUE(example);
  CardSetup card = BuiltInCard();
  int line = 0;
  std::string problem;
  EXPECT_TRUE(ReadTable(example, &card, &line, &problem)) << line << ": " << problem;
  sim::DeviceModel model;
  Configure(card, &model);
  EXPECT_EQ(CardAnswer(model, Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}), (Bytes{0x67, 0x00}));
}

TEST(CardTable, HexIsReadWithOrWithoutSpacesInEitherCase) {
  Bytes bytes;
  ASSERT_TRUE(ParseHex("0a1B 2c\t3D", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x0A, 0x1B, 0x2C, 0x3D}));
  for (const char* bad : {"", "  ", "1", "123", "9 0", "1 23 4", "0x12", "12-34", "g0"}) {
    EXPECT_FALSE(ParseHex(bad, &bytes)) << "'" << bad << "'";
  }
}

TEST(CardTable, AnswerToResetIsCheckedAgainstItsFormatBytes) {
  EXPECT_EQ(CheckAnswerToReset(BuiltInCard().atr), "");
  const struct {
    const char* atr;
    const char* problem;  // "" when it holds
  } cases[] = {
      // T=1 in TD2: the check byte must make the XOR of T0 to TCK zero.
      {"3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 14",
       "the check byte TCK of the answer to reset is 14, but the XOR of T0 to the last "
       "historical byte is 1E"},
      {"3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52", "has 16 bytes, but its T0 and TD bytes "
                                                          "call for 17 (with the check byte TCK)"},
      // Only T=0: no check byte, so none may follow.
      {"3B 02 14 50", ""},
      {"3B 02 14 50 44", "has 5 bytes, but its T0 and TD bytes call for 4 (it indicates only T=0"},
      {"3B 00", ""},
      {"3B", "no T0 byte"},
      // TA1 TB1 TC1 TD1 (T=1), then TCK.
      {"3B F0 11 00 FF 01 FE", "is FE, but the XOR of T0 to the last historical byte is 1F"},
      {"3B F0 11 00 FF 01 1F", ""},
      // A TD that announces a TD past the end.
      {"3B 80 80", "has 3 bytes, but its T0 and TD bytes call for 4"},
  };
  for (const auto& c : cases) {
    Bytes atr;
    ASSERT_TRUE(ParseHex(c.atr, &atr)) << c.atr;
    const std::string problem = CheckAnswerToReset(atr);
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << c.atr;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.atr << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace zelvar::virtual_reader

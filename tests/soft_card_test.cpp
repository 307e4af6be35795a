// The software card reader, with real card files in a temporary directory
// that is the current directory (card file names are relative to it).
//
// Every test runs on a counting backend that forwards the file calls to the
// real files and keeps the set of open files: at the end of each test no file
// may be open, and no call may have used a file that was not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"
#include "transports/soft_card/soft_card_reader.h"
#include "zelvar_reader.h"

namespace zelvar {
namespace {

using test::WriteBytes;

constexpr std::size_t kValidSize = 10656;

// Counts the files opened and closed, and notes any call on a file that is not
// open (a double close, a read after close).
class CountingPlatform : public sim::SimPlatform {
 public:
  platform::File* FileOpenForReading(const char* name) override {
    platform::File* file = SimPlatform::FileOpenForReading(name);
    if (file != nullptr) {
      ++opened;
      open.insert(file);
    }
    return file;
  }
  bool FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) override {
    Use(file);
    return SimPlatform::FileSeek(file, offset, origin);
  }
  long FileTell(platform::File* file) override {
    Use(file);
    return SimPlatform::FileTell(file);
  }
  std::size_t FileRead(platform::File* file, void* buffer, std::size_t size) override {
    Use(file);
    return SimPlatform::FileRead(file, buffer, size);
  }
  void FileClose(platform::File* file) override {
    Use(file);
    open.erase(file);
    SimPlatform::FileClose(file);
  }

  int opened = 0;
  int misuse = 0;
  std::set<platform::File*> open;

 private:
  void Use(platform::File* file) {
    if (open.count(file) == 0) ++misuse;
  }
};

// A file of `size` bytes whose first two bytes are the big-endian record
// length and whose other bytes are a pattern that depends on seed.
std::vector<std::uint8_t> CardBytes(std::size_t size, std::uint16_t recordLength,
                                    std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  if (size > 0) bytes[0] = static_cast<std::uint8_t>(recordLength >> 8);
  if (size > 1) bytes[1] = static_cast<std::uint8_t>(recordLength & 0xFF);
  return bytes;
}

// The answer to reset that CardBytes stores for that length and seed.
std::vector<std::uint8_t> AnswerOf(std::uint16_t recordLength, std::uint8_t seed = 1) {
  const auto bytes = CardBytes(2u + recordLength, recordLength, seed);
  return {bytes.begin() + 2, bytes.end()};
}

void WriteCard(const std::string& name, std::uint16_t recordLength = 5, std::uint8_t seed = 1) {
  WriteBytes(name, CardBytes(kValidSize, recordLength, seed));
}

constexpr std::uint8_t kSentinel = 0xEE;

// One ICC_reset with a caller's buffer of 255 sentinel bytes.
struct ResetResult {
  std::int32_t sw = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 255> buffer{};

  bool BufferUntouched() const { return Holds({}); }
  // The buffer starts with answer, and everything behind it is untouched.
  bool Holds(const std::vector<std::uint8_t>& answer) const {
    if (answer.size() > buffer.size() ||
        !std::equal(answer.begin(), answer.end(), buffer.begin())) {
      return false;
    }
    for (std::size_t i = answer.size(); i < buffer.size(); ++i) {
      if (buffer[i] != kSentinel) return false;
    }
    return true;
  }
};

ResetResult Reset(ReaderHandle handle, std::uint8_t capacity = 255) {
  ResetResult r;
  r.buffer.fill(kSentinel);
  r.length = capacity;
  r.sw = ICC_reset(handle, &r.length, r.buffer.data());
  return r;
}

class SoftCardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(backend_.open.empty()) << backend_.open.size() << " card file(s) left open";
    EXPECT_EQ(backend_.misuse, 0) << "a file call on a file that was not open";
  }

  test::TempDirectory dir_;
  CountingPlatform backend_;
  sim::ScopedPlatform scoped_{backend_};
};

// ---- Handle rule and card file name ---------------------------------------------

struct OpenCase {
  bool byPath;           // CT_OpenByPath("PALIMOR", arg) instead of CT_open(arg)
  const char* arg;
  ReaderHandle handle;   // expected result; 0 = the open fails
  const char* fileName;  // the card file it names
};

std::string Describe(const OpenCase& c) {
  return std::string(c.byPath ? "path \"" : "type name \"") + c.arg + "\"";
}

ReaderHandle OpenCard(const OpenCase& c) {
  return c.byPath ? CT_OpenByPath("PALIMOR", c.arg) : CT_open(c.arg);
}

TEST_F(SoftCardTest, HandleIsSuffixNumberPlus100AndTheSuffixNamesTheCardFile) {
  const OpenCase cases[] = {
      {false, "PALIMOR1", 101, "Quendaris1"},
      {false, "PALIMOR12", 112, "Quendaris12"},
      {false, "PALIMORX", 100, "QuendarisX"},
      {false, "PALIMOR1x", 101, "Quendaris1x"},
      {false, "PALIMOR+5", 105, "Quendaris+5"},
      {true, "7", 107, "Quendaris7"},
      {true, " 12", 112, "Quendaris 12"},
      {true, "\t\n42abc", 142, "Quendaris\t\n42abc"},
      {true, "-3", 97, "Quendaris-3"},
      {true, "- 5", 100, "Quendaris- 5"},
      {true, "000000000000000000009", 109, "Quendaris000000000000000000009"},
      {true, "", 100, "Quendaris"},
      {true, "2147483547", 2147483647, "Quendaris2147483547"},
      {true, "-2147483648", -2147483548, "Quendaris-2147483648"},
  };
  std::uint8_t seed = 1;
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(Describe(c));
#if defined(_WIN32)
    // A Windows file name holds no control characters, so no such card file
    // can exist there.
    if (std::string(c.fileName).find_first_of("\t\n") != std::string::npos) continue;
#endif
    WriteCard(c.fileName, 9, ++seed);
    const ReaderHandle handle = OpenCard(c);
    ASSERT_EQ(handle, c.handle);
    // The card answers from the file of that exact name, the only one there is.
    const ResetResult r = Reset(handle);
    EXPECT_EQ(r.sw, ZR_SW_SUCCESS);
    EXPECT_EQ(r.length, 9);
    EXPECT_TRUE(r.Holds(AnswerOf(9, seed)));
    EXPECT_EQ(CT_close(handle), 0);
    std::filesystem::remove(c.fileName);
  }
}

TEST_F(SoftCardTest, OpenFailsForHandleZeroOrANumberOutOfRangeEvenWithAValidCardFile) {
  const OpenCase cases[] = {
      {true, "-100", 0, "Quendaris-100"},
      {false, "PALIMOR-100", 0, "Quendaris-100"},
      {true, "2147483548", 0, "Quendaris2147483548"},  // 100 more overflows
      {true, "2147483648", 0, "Quendaris2147483648"},
      {true, "-2147483649", 0, "Quendaris-2147483649"},
      {true, "99999999999999999999999999", 0, "Quendaris99999999999999999999999999"},
      {false, "PALIMOR", 0, "Quendaris"},  // fewer than 8 characters
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    WriteCard(c.fileName);
    EXPECT_EQ(OpenCard(c), 0);
  }
  // Nothing was registered under the handle 0 either.
  EXPECT_EQ(CT_close(0), ZR_CLOSE_FAILED);
}

TEST_F(SoftCardTest, SameCardOpenedTwiceGetsOneHandleThatReachesTheOldestFirst) {
  WriteCard("Quendaris8");
  ASSERT_EQ(CT_open("PALIMOR8"), 108);
  ASSERT_EQ(CT_OpenByPath("PALIMOR", "8"), 108);
  EXPECT_EQ(Reset(108).sw, ZR_SW_SUCCESS);
  EXPECT_EQ(CT_close(108), 0);
  EXPECT_EQ(Reset(108).sw, ZR_SW_SUCCESS);  // the second one is still open
  EXPECT_EQ(CT_close(108), 0);
  EXPECT_EQ(CT_close(108), ZR_CLOSE_FAILED);
  EXPECT_EQ(Reset(108).sw, ZR_SW_MISSING_ARGUMENT);

  // PALIMOR1 (no file) and PALIMOR1x (a card) share the handle 101: calls
  // reach the one opened first.
  WriteCard("Quendaris1x");
  ASSERT_EQ(CT_open("PALIMOR1"), 101);
  ASSERT_EQ(CT_open("PALIMOR1x"), 101);
  EXPECT_EQ(Reset(101).sw, ZR_SW_NO_CARD_FILE);
  EXPECT_EQ(CT_close(101), 0);
  EXPECT_EQ(Reset(101).sw, ZR_SW_SUCCESS);
  EXPECT_EQ(CT_close(101), 0);
}

// ---- What makes a valid card file ---------------------------------------------------

TEST_F(SoftCardTest, OpenTakesOnlyAFileOfExactSizeWithAFirstRecordOf1To100Bytes) {
  struct Case {
    std::size_t size;
    std::uint16_t recordLength;
    bool valid;
  };
  const Case cases[] = {
      {10655, 5, false},   {10656, 5, true},    {10657, 5, false},  {0, 0, false},
      {1, 0, false},       {10656, 0, false},   {10656, 1, true},   {10656, 100, true},
      {10656, 101, false},
      {10656, 0x0500, false},  // bytes 05 00: the length is big-endian
      {10656, 0x0100, false},  // 256: the high byte counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", first record " +
                 std::to_string(c.recordLength));
    WriteBytes("Quendaris4", CardBytes(c.size, c.recordLength));
    const ReaderHandle handle = CT_open("PALIMOR4");
    if (!c.valid) {
      EXPECT_EQ(handle, 0);
      continue;
    }
    ASSERT_EQ(handle, 104);
    const ResetResult r = Reset(handle);
    EXPECT_EQ(r.sw, ZR_SW_SUCCESS);
    EXPECT_EQ(r.length, c.recordLength);
    EXPECT_TRUE(r.Holds(AnswerOf(c.recordLength)));
    EXPECT_EQ(CT_close(handle), 0);
  }
}

TEST_F(SoftCardTest, OpenFailsForANameThatIsNoReadableFile) {
  std::filesystem::create_directory("Quendaris4");
  EXPECT_EQ(CT_open("PALIMOR4"), 0);
  // A FIFO of that name must not hold the open until a writer appears (were
  // the open to block, this test would hang until the run's time limit).
  if (!test::MakeFifo("Quendaris5")) GTEST_SKIP() << "this system has no FIFOs";
  EXPECT_EQ(CT_open("PALIMOR5"), 0);
}

TEST_F(SoftCardTest, OpenFailsForAValidCardFileThatCannotBeRead) {
  WriteCard("Quendaris3");
  std::filesystem::permissions("Quendaris3", std::filesystem::perms::none);
  if (platform::File* file = platform::Native().FileOpenForReading("Quendaris3")) {
    platform::Native().FileClose(file);
    GTEST_SKIP() << "this user reads files without read permission";
  }
  EXPECT_EQ(CT_open("PALIMOR3"), 0);
  std::int32_t status = 0;
  EXPECT_EQ(GetReaderStatus("PALIMOR3", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_PRESENT);
}

// ---- Card reset -----------------------------------------------------------------

TEST_F(SoftCardTest, ResetDeliversTheAnswerOnlyWhenTheCallersCapacityHoldsIt) {
  struct Case {
    std::uint16_t recordLength;
    std::uint8_t capacity;
    std::int32_t sw;
  };
  const Case cases[] = {
      {100, 100, ZR_SW_SUCCESS}, {100, 99, ZR_SW_NO_ANSWER_TO_RESET},
      {1, 1, ZR_SW_SUCCESS},     {1, 0, ZR_SW_NO_ANSWER_TO_RESET},
      {37, 255, ZR_SW_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.recordLength) + ", capacity " +
                 std::to_string(c.capacity));
    WriteCard("Quendaris2", c.recordLength);
    const ReaderHandle handle = CT_open("PALIMOR2");
    ASSERT_EQ(handle, 102);
    const ResetResult r = Reset(handle, c.capacity);
    EXPECT_EQ(r.sw, c.sw);
    if (c.sw == ZR_SW_SUCCESS) {
      EXPECT_EQ(r.length, c.recordLength);
      EXPECT_TRUE(r.Holds(AnswerOf(c.recordLength)));
    } else {
      EXPECT_EQ(r.length, c.capacity);
      EXPECT_TRUE(r.BufferUntouched());
    }
    EXPECT_EQ(CT_close(handle), 0);
  }
}

TEST_F(SoftCardTest, OpenWithoutCardFileAnswersNoCardFileUntilClosedEvenAfterTheFileAppears) {
  const ReaderHandle handle = CT_open("PALIMOR3");
  ASSERT_EQ(handle, 103);
  ResetResult r = Reset(handle);
  EXPECT_EQ(r.sw, ZR_SW_NO_CARD_FILE);
  EXPECT_EQ(r.length, 255);
  EXPECT_TRUE(r.BufferUntouched());

  WriteCard("Quendaris3");
  r = Reset(handle);
  EXPECT_EQ(r.sw, ZR_SW_NO_CARD_FILE);
  EXPECT_TRUE(r.BufferUntouched());
  EXPECT_EQ(CT_close(handle), 0);

  ASSERT_EQ(CT_open("PALIMOR3"), 103);
  EXPECT_EQ(Reset(103).sw, ZR_SW_SUCCESS);
  EXPECT_EQ(CT_close(103), 0);
}

TEST_F(SoftCardTest, ResetReadsTheCardFileAfreshEachTime) {
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::int32_t sw;
    std::uint16_t recordLength;  // of the answer on success
    std::uint8_t seed;
  };
  const Case cases[] = {
      {"shorter file, first record whole", [] { WriteBytes("Quendaris6", CardBytes(2 + 12, 12, 7)); },
       ZR_SW_SUCCESS, 12, 7},
      {"longer file", [] { WriteBytes("Quendaris6", CardBytes(20000, 3, 8)); }, ZR_SW_SUCCESS, 3, 8},
      {"shorter file, first record cut", [] { WriteBytes("Quendaris6", CardBytes(2 + 11, 12)); },
       ZR_SW_NO_ANSWER_TO_RESET, 0, 0},
      {"one byte", [] { WriteBytes("Quendaris6", CardBytes(1, 0)); }, ZR_SW_NO_ANSWER_TO_RESET, 0,
       0},
      {"first record empty", [] { WriteCard("Quendaris6", 0); }, ZR_SW_NO_ANSWER_TO_RESET, 0, 0},
      {"first record of 101 bytes", [] { WriteCard("Quendaris6", 101); },
       ZR_SW_NO_ANSWER_TO_RESET, 0, 0},
      {"removed", [] { std::filesystem::remove("Quendaris6"); }, ZR_SW_NO_ANSWER_TO_RESET, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    WriteCard("Quendaris6", 20);
    const ReaderHandle handle = CT_open("PALIMOR6");
    ASSERT_EQ(handle, 106);
    c.apply();
    const ResetResult r = Reset(handle);
    EXPECT_EQ(r.sw, c.sw);
    if (c.sw == ZR_SW_SUCCESS) {
      EXPECT_EQ(r.length, c.recordLength);
      EXPECT_TRUE(r.Holds(AnswerOf(c.recordLength, c.seed)));
    } else {
      EXPECT_EQ(r.length, 255);
      EXPECT_TRUE(r.BufferUntouched());
    }
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// ---- Presence ---------------------------------------------------------------------

TEST_F(SoftCardTest, PresenceIsExistenceOfTheNamedFileOnly) {
  struct Case {
    const char* typeName;
    const char* file;  // written before the query; null: none
    std::vector<std::uint8_t> content;
    std::int32_t status;
  };
  const Case cases[] = {
      {"PALIMOR9", nullptr, {}, ZR_STATUS_ABSENT},
      {"PALIMOR9", "Quendaris9", {}, ZR_STATUS_PRESENT},
      {"PALIMOR9", "Quendaris9", {1, 2, 3}, ZR_STATUS_PRESENT},
      {"PALIMOR9", "Quendaris9", CardBytes(kValidSize, 5), ZR_STATUS_PRESENT},
      {"PALIMOR9", "Quendaris9x", CardBytes(kValidSize, 5), ZR_STATUS_ABSENT},
      {"PALIMOR", nullptr, {}, ZR_STATUS_ABSENT},
      {"PALIMOR", "Quendaris", {}, ZR_STATUS_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typeName) + " with " + (c.file != nullptr ? c.file : "no file"));
    if (c.file != nullptr) WriteBytes(c.file, c.content);
    const int opened = backend_.opened;
    std::int32_t status = 0;
    EXPECT_EQ(GetReaderStatus(c.typeName, &status), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(backend_.opened, opened) << "presence opened the file";
    if (c.file != nullptr) std::filesystem::remove(c.file);
  }

  SoftCardReader reader;
  std::int32_t status = 7;
  EXPECT_EQ(reader.QueryStatus(nullptr, &status), 50);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(reader.QueryStatus("PALIMOR9", nullptr), 50);
}

// ---- Names that do not fit ---------------------------------------------------------

// A suffix of `length` characters starting "1/" that names a file two
// directories deep (every component short enough for the file system).
std::string NestedSuffix(std::size_t length) {
  const std::string dir = "1/" + std::string(250, 'a') + "/";
  return dir + std::string(length - dir.size(), 'b');
}

void WriteNestedCard(const std::string& suffix, std::uint8_t seed) {
  const std::filesystem::path file = "Quendaris" + suffix;
  std::filesystem::create_directories(file.parent_path());
  WriteCard(file.string(), 4, seed);
}

TEST_F(SoftCardTest, CardFileNameHoldsASuffixOfUpTo502Characters) {
#if defined(_WIN32)
  GTEST_SKIP() << "the ANSI file calls of Windows take paths of up to 260 characters";
#endif
  const std::string fits = NestedSuffix(502);
  const std::string tooLong = NestedSuffix(503);
  WriteNestedCard(fits, 3);
  WriteNestedCard(tooLong, 4);

  // The whole 511-character name is used, not a cut one.
  const std::function<ReaderHandle()> opens[] = {
      [&] { return CT_open(("PALIMOR" + fits).c_str()); },
      [&] { return CT_OpenByPath("PALIMOR", fits.c_str()); },
  };
  for (const auto& open : opens) {
    const ReaderHandle handle = open();
    ASSERT_EQ(handle, 101);
    const ResetResult r = Reset(handle);
    EXPECT_EQ(r.sw, ZR_SW_SUCCESS);
    EXPECT_TRUE(r.Holds(AnswerOf(4, 3)));
    EXPECT_EQ(CT_close(handle), 0);
  }
  EXPECT_EQ(CT_open(("PALIMOR" + tooLong).c_str()), 0);
  EXPECT_EQ(CT_OpenByPath("PALIMOR", tooLong.c_str()), 0);

  std::int32_t status = 0;
  EXPECT_EQ(GetReaderStatus(("PALIMOR" + fits).c_str(), &status), 0);
  EXPECT_EQ(status, ZR_STATUS_PRESENT);
  status = 7;
  EXPECT_EQ(GetReaderStatus(("PALIMOR" + tooLong).c_str(), &status), 50);
  EXPECT_EQ(status, 7);
}

TEST_F(SoftCardTest, MakeCardFileNameWritesNothingPastItsBuffer) {
  // A heap buffer of exactly the name size, so a write past it is caught.
  const std::unique_ptr<char[]> name(new char[kCardFileNameSize]);
  struct Case {
    std::string typeName;
    std::int32_t result;
    std::string expected;  // on success
  };
  const Case cases[] = {
      {"PALIMOR1", 0, "Quendaris1"},
      {"PALIMOR", 0, "Quendaris"},
      {"PAL", 0, "Quendaris"},  // shorter than the key: nothing after its end is read
      {"PALIMOR" + std::string(502, 'z'), 0, "Quendaris" + std::string(502, 'z')},
      {"PALIMOR" + std::string(503, 'z'), 50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type name of " + std::to_string(c.typeName.size()) + " characters");
    std::memset(name.get(), 'Q', kCardFileNameSize);
    // A copy of exactly the name's length, so a read past its end is caught.
    const std::unique_ptr<char[]> typeName(new char[c.typeName.size() + 1]);
    std::memcpy(typeName.get(), c.typeName.c_str(), c.typeName.size() + 1);
    EXPECT_EQ(SoftCardReader::MakeCardFileName(typeName.get(), name.get()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(name.get()), c.expected);
    } else {
      EXPECT_EQ(std::string(name.get(), kCardFileNameSize), std::string(kCardFileNameSize, 'Q'));
    }
  }
  EXPECT_EQ(SoftCardReader::MakeCardFileName(nullptr, name.get()), 50);
  EXPECT_EQ(SoftCardReader::MakeCardFileName("PALIMOR1", nullptr), 50);
}

// ---- The record reader ---------------------------------------------------------------

TEST_F(SoftCardTest, ReadCardRecordReadsTheWholeRecordAtTheOffsetOrFails) {
  // Two records, 00 03 A1 A2 A3 and 00 02 B1 B2, then one announcing 9 bytes
  // of which 1 is there.
  WriteBytes("records", {0x00, 0x03, 0xA1, 0xA2, 0xA3, 0x00, 0x02, 0xB1, 0xB2, 0x00, 0x09, 0xC1});
  struct Case {
    std::int32_t offset;
    std::uint32_t capacity;
    std::int32_t result;
    std::uint32_t lengthAfter;
    std::vector<std::uint8_t> data;  // on success
  };
  const Case cases[] = {
      {0, 3, 0, 3, {0xA1, 0xA2, 0xA3}},
      {5, 100, 0, 2, {0xB1, 0xB2}},
      {0, 2, 50, 3, {}},    // longer than the capacity: the length is told
      {9, 100, 50, 9, {}},  // record cut short
      {11, 100, 50, 100, {}},  // no two length bytes
      {-1, 100, 50, 100, {}},  // seek before the start
      {0, 0, 50, 0, {}},
  };
  platform::File* file = platform::Active().FileOpenForReading("records");
  ASSERT_NE(file, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", capacity " + std::to_string(c.capacity));
    std::array<std::uint8_t, 8> buffer{};
    std::uint32_t length = c.capacity;
    EXPECT_EQ(SoftCardReader::ReadCardRecord(file, c.offset, buffer.data(), &length), c.result);
    EXPECT_EQ(length, c.lengthAfter);
    if (c.result == 0) {
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), c.data);
    }
  }
  std::uint32_t length = 100;
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(SoftCardReader::ReadCardRecord(nullptr, 0, buffer.data(), &length), 50);
  EXPECT_EQ(SoftCardReader::ReadCardRecord(file, 0, nullptr, &length), 50);
  EXPECT_EQ(SoftCardReader::ReadCardRecord(file, 0, buffer.data(), nullptr), 50);
  platform::Active().FileClose(file);
}

// ---- The object's own state and the operations it does not carry ---------------------

TEST_F(SoftCardTest, CloseDetachesTheCardAndAFailedOpenLeavesTheReaderAsItWas) {
  SoftCardReader reader;
  EXPECT_EQ(reader.Open(nullptr), 0);
  EXPECT_EQ(reader.OpenPath(nullptr), 0);
  EXPECT_EQ(reader.Open("PALIMOR"), 0);
  EXPECT_EQ(reader.Handle(), 0);

  WriteCard("Quendaris1", 6);
  WriteBytes("Quendaris2", CardBytes(kValidSize - 1, 6));
  ASSERT_EQ(reader.Open("PALIMOR1"), 101);
  EXPECT_EQ(reader.Open("PALIMOR2"), 0);
  EXPECT_EQ(reader.OpenPath("-2147483649"), 0);
  EXPECT_EQ(reader.Handle(), 101);
  EXPECT_STREQ(reader.CardFileName(), "Quendaris1");

  std::array<std::uint8_t, 16> resp{};
  resp.fill(kSentinel);
  std::uint8_t length = 16;
  EXPECT_EQ(reader.ResetCard(nullptr, resp.data()), ZR_SW_NO_ANSWER_TO_RESET);
  EXPECT_EQ(reader.ResetCard(&length, nullptr), ZR_SW_NO_ANSWER_TO_RESET);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(reader.ResetCard(&length, resp.data()), ZR_SW_SUCCESS);
  EXPECT_EQ(length, 6);

  // Opened anew on a name with no file, the reader holds no card any more.
  ASSERT_EQ(reader.Open("PALIMOR7"), 107);
  EXPECT_STREQ(reader.CardFileName(), "");
  EXPECT_EQ(reader.ResetCard(&length, resp.data()), ZR_SW_NO_CARD_FILE);
  ASSERT_EQ(reader.Open("PALIMOR1"), 101);

  EXPECT_EQ(reader.Close(), 0);
  EXPECT_EQ(reader.Handle(), 101);
  EXPECT_STREQ(reader.CardFileName(), "");
  EXPECT_EQ(reader.ResetCard(&length, resp.data()), ZR_SW_NO_CARD_FILE);
}

TEST_F(SoftCardTest, CommandsAreNotCarriedAndTerminalResetAlwaysSucceeds) {
  WriteCard("Quendaris2");
  const ReaderHandle handle = CT_open("PALIMOR2");
  ASSERT_EQ(handle, 102);
  const int opened = backend_.opened;

  const std::uint8_t cmd[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  std::array<std::uint8_t, 32> resp{};
  resp.fill(kSentinel);
  std::uint8_t length = 32;
  EXPECT_EQ(ICC_tsi_api(handle, 5, cmd, &length, resp.data()), ZR_NO_ANSWER);
  EXPECT_EQ(length, 32);
  for (std::uint8_t b : resp) EXPECT_EQ(b, kSentinel);
  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);

  std::int32_t count = 7;
  EXPECT_EQ(EnumReaders("PALIMOR2", &count), ZR_NO_ANSWER);
  EXPECT_EQ(count, 7);
  std::uint32_t bufLen = 0;
  EXPECT_EQ(CT_EnumDeviceByType("PALIMOR2", nullptr, &bufLen, &count), ZR_NO_ANSWER);
  EXPECT_EQ(bufLen, 0u);
  EXPECT_EQ(backend_.opened, opened) << "no operation here reads the card file";
  EXPECT_EQ(backend_.CountCalls("CreateFileA") + backend_.CountCalls("WriteFile") +
                backend_.CountCalls("ReadFile"),
            0u);
  EXPECT_EQ(CT_close(handle), 0);
}

// ---- One file per operation ---------------------------------------------------------

TEST_F(SoftCardTest, EachOperationOpensTheCardFileItNeedsOnceAndClosesIt) {
  WriteCard("Quendaris1");
  WriteBytes("Quendaris2", CardBytes(kValidSize + 1, 5));
  ReaderHandle handle = 0;
  std::int32_t status = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
    int opens;
  };
  const Step steps[] = {
      {"open with a valid card", [&] { handle = CT_open("PALIMOR1"); }, 1},
      {"card reset", [&] { EXPECT_EQ(Reset(handle).sw, ZR_SW_SUCCESS); }, 1},
      {"card reset, capacity too small", [&] { EXPECT_EQ(Reset(handle, 4).sw, ZR_SW_NO_ANSWER_TO_RESET); }, 1},
      {"card reset again", [&] { EXPECT_EQ(Reset(handle).sw, ZR_SW_SUCCESS); }, 1},
      {"presence", [&] { EXPECT_EQ(GetReaderStatus("PALIMOR1", &status), 0); }, 0},
      {"open of an invalid file", [&] { EXPECT_EQ(CT_open("PALIMOR2"), 0); }, 1},
      {"open without a card", [&] { EXPECT_EQ(CT_open("PALIMOR3"), 103); }, 0},
      {"card reset without a card", [&] { EXPECT_EQ(Reset(103).sw, ZR_SW_NO_CARD_FILE); }, 0},
      {"close", [&] {
         EXPECT_EQ(CT_close(handle), 0);
         EXPECT_EQ(CT_close(103), 0);
       }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = backend_.opened;
    step.run();
    EXPECT_EQ(backend_.opened - before, step.opens);
    EXPECT_TRUE(backend_.open.empty());
  }
  EXPECT_EQ(handle, 101);
  EXPECT_EQ(backend_.misuse, 0);
}

}  // namespace
}  // namespace zelvar

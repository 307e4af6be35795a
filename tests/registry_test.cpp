// The reader registry, on instances that make scripted readers, so that
// lifetimes, lookups and closes can be watched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "exports/reader_registry.h"
#include "support/scripted_reader.h"

namespace zelvar {
namespace {

using test::Bytes;
using test::ScriptedReader;

// How the test factory sets up the readers it makes, by type name.
struct Plan {
  // A handle of 0 makes the open fail, so a type with a default plan can be made but not
  // registered.
  ReaderHandle handle = 0;
  std::int32_t closeResult = 0;
  Bytes answer;  // served to the first command
};
std::map<std::string, Plan> g_plans;
// These pointers do not own the readers. The registry deletes a reader on a successful close or a
// failed open, after which its entry here must not be dereferenced.
std::vector<ScriptedReader*> g_made;

Reader* MakeScripted(const char* typeName) {
  if (typeName == nullptr || typeName[0] == '\0') return nullptr;
  // The number is the count of readers made so far, so two readers of one type can be told apart
  // in the logs: the first is "FIRST#0", the next "SECOND#1".
  auto* reader = new ScriptedReader(typeName + std::string("#") + std::to_string(g_made.size()));
  // operator[] adds a default plan for a type no test listed, such as "ANY", so its reader has
  // handle 0 and no answer.
  const Plan& plan = g_plans[typeName];
  reader->OpenAs(plan.handle);
  reader->CloseAnswers(plan.closeResult);
  if (!plan.answer.empty()) reader->Answer(plan.answer);
  g_made.push_back(reader);
  return reader;
}

class RegistryTest : public testing::Test {
 protected:
  // The plans, the made readers and the logs of ScriptedReader are shared by all tests, so each
  // test has to start by emptying them.
  void SetUp() override {
    g_plans.clear();
    g_made.clear();
    ScriptedReader::Deleted().clear();
    ScriptedReader::Closed().clear();
    // Live readers are counted from this baseline, so readers left by another test do not disturb
    // the count.
    liveBefore_ = ScriptedReader::Live();
  }
  void TearDown() override { g_plans.clear(); }
  int Live() const { return ScriptedReader::Live() - liveBefore_; }

  // The registry is destroyed with the fixture, after TearDown. Readers still registered then are
  // logged as deleted, and the next SetUp clears that entry.
  ReaderRegistry registry_{MakeScripted};
  int liveBefore_ = 0;
};

TEST_F(RegistryTest, OpenRegistersOnSuccessAndDeletesOnFailure) {
  g_plans["GOOD"] = {42, 0, {}};
  g_plans["ABSENT"] = {0, 0, {}};
  EXPECT_EQ(registry_.OpenReader("GOOD"), 42);
  EXPECT_EQ(g_made.back()->OpenedWith(), "GOOD");
  EXPECT_EQ(registry_.OpenReader("ABSENT"), 0);
  EXPECT_EQ(registry_.OpenReader(""), 0);
  EXPECT_EQ(registry_.OpenReader(nullptr), 0);
  EXPECT_EQ(registry_.Readers().Count(), 1u);
  // The reader for "ABSENT" was made and then deleted when its open gave 0. The empty and null
  // names produced no reader at all.
  EXPECT_EQ(Live(), 1);

  // By path: the type name picks the class, the path goes to OpenPath.
  EXPECT_EQ(registry_.OpenReaderByPath("GOOD", "the-path"), 42);
  EXPECT_EQ(g_made.back()->OpenedWith(), "the-path");
  EXPECT_EQ(registry_.OpenReaderByPath("ABSENT", "p"), 0);
  EXPECT_EQ(registry_.OpenReaderByPath("", "p"), 0);
  // Both registered readers have handle 42, so opening does not reject a handle that is already in
  // use.
  EXPECT_EQ(registry_.Readers().Count(), 2u);
  EXPECT_EQ(Live(), 2);
}

TEST_F(RegistryTest, UnknownHandlesLeaveBuffersUntouched) {
  g_plans["GOOD"] = {7, 0, {0x90, 0x00}};
  ASSERT_EQ(registry_.OpenReader("GOOD"), 7);
  // None of these is the registered handle 7, and 0 and -1 check that the values used for failure
  // do not match a reader by accident.
  for (ReaderHandle unknown : {0, 8, -1}) {
    std::array<std::uint8_t, 16> resp;
    resp.fill(0xA5);
    std::uint8_t len = 16;
    const std::uint8_t cmd[5] = {0x00, 0xA4, 0x00, 0x00, 0x00};
    EXPECT_EQ(registry_.CloseReader(unknown), -1);
    EXPECT_EQ(registry_.ResetReader(unknown), 0x6201);
    EXPECT_EQ(registry_.ResetReaderCard(unknown, &len, resp.data()), 0x6201);
    EXPECT_EQ(registry_.TransmitToCard(unknown, 5, cmd, &len, resp.data()), 0x6201);
    EXPECT_EQ(len, 16);
    for (std::uint8_t b : resp) EXPECT_EQ(b, 0xA5);
  }
  // The registered reader must stay untouched too: no command was sent to it and its close was not
  // tried.
  EXPECT_TRUE(g_made[0]->Written().empty());
  EXPECT_EQ(g_made[0]->CloseCalls(), 0);
}

TEST_F(RegistryTest, CommandsReachTheReaderAndTheCard) {
  g_plans["GOOD"] = {9, 0, {0x01, 0x02, 0x90, 0x00}};
  ASSERT_EQ(registry_.OpenReader("GOOD"), 9);
  std::uint8_t resp[8];
  std::uint8_t len = sizeof resp;
  const std::uint8_t cmd[5] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  EXPECT_EQ(registry_.TransmitToCard(9, 5, cmd, &len, resp), 0x9000);
  EXPECT_EQ(len, 2);
  ASSERT_EQ(g_made[0]->Written().size(), 1u);
  EXPECT_EQ(g_made[0]->Written()[0][0], kDadCard);

  g_made[0]->Answer({0x90, 0x00});
  EXPECT_EQ(registry_.ResetReader(9), 0x9000);
  g_made[0]->Answer({0x3B, 0x90, 0x00});
  len = sizeof resp;
  EXPECT_EQ(registry_.ResetReaderCard(9, &len, resp), 0x9000);
  EXPECT_EQ(len, 1);
  // Both resets are addressed to the reader (01) and differ in the command byte: 10 for the reader
  // itself, 20 for its card.
  EXPECT_EQ(g_made[0]->Written()[1], (Bytes{0x01, 0x00, 0x02, 0x10, 0x00}));
  EXPECT_EQ(g_made[0]->Written()[2], (Bytes{0x01, 0x00, 0x02, 0x20, 0x00}));
}

TEST_F(RegistryTest, DuplicateHandlesReachTheEarliestReaderFirst) {
  // The two answers differ so that the status word tells which reader replied: 0x9000 is the
  // first, 0x6A82 the second.
  g_plans["FIRST"] = {5, 0, {0x90, 0x00}};
  g_plans["SECOND"] = {5, 0, {0x6A, 0x82}};
  ASSERT_EQ(registry_.OpenReader("FIRST"), 5);
  ASSERT_EQ(registry_.OpenReader("SECOND"), 5);
  ScriptedReader* first = g_made[0];
  ScriptedReader* second = g_made[1];

  EXPECT_EQ(registry_.ResetReader(5), 0x9000);
  EXPECT_EQ(first->Written().size(), 1u);
  EXPECT_TRUE(second->Written().empty());

  // One close removes one reader. The first is closed and deleted, so its pointer is dead from
  // here on, while the second keeps handle 5.
  EXPECT_EQ(registry_.CloseReader(5), 0);
  EXPECT_EQ(ScriptedReader::Closed(), std::vector<std::string>{"FIRST#0"});
  EXPECT_EQ(ScriptedReader::Deleted(), std::vector<std::string>{"FIRST#0"});

  // Now the later one answers to the handle.
  EXPECT_EQ(registry_.ResetReader(5), 0x6A82);
  EXPECT_EQ(second->Written().size(), 1u);
  EXPECT_EQ(registry_.CloseReader(5), 0);
  EXPECT_EQ(registry_.CloseReader(5), -1);
  EXPECT_EQ(ScriptedReader::Closed(), (std::vector<std::string>{"FIRST#0", "SECOND#1"}));
  EXPECT_EQ(Live(), 0);
}

TEST_F(RegistryTest, FailedCloseKeepsTheReaderRegistered) {
  g_plans["STUCK"] = {3, -1, {0x90, 0x00}};
  ASSERT_EQ(registry_.OpenReader("STUCK"), 3);
  ScriptedReader* reader = g_made[0];
  EXPECT_EQ(registry_.CloseReader(3), -1);
  // The result -1 is also what an unknown handle gives, so the count and the reset below are
  // needed to show that the reader is still there.
  EXPECT_EQ(registry_.Readers().Count(), 1u);
  EXPECT_EQ(registry_.ResetReader(3), 0x9000);  // still answers

  // Any non-zero result of Close is passed on unchanged.
  reader->CloseAnswers(77);
  EXPECT_EQ(registry_.CloseReader(3), 77);
  EXPECT_EQ(reader->CloseCalls(), 2);

  reader->CloseAnswers(0);
  EXPECT_EQ(registry_.CloseReader(3), 0);
  // The log holds every attempt, the two that failed as well as the one that succeeded.
  EXPECT_EQ(ScriptedReader::Closed().size(), 3u);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(registry_.CloseReader(3), -1);
}

// The queries make a reader for the one call and delete it on every way out.
TEST_F(RegistryTest, TemporaryReadersAreDeletedOnEveryWayOut) {
  // With a null output or an empty type name both queries give 10. With valid arguments the status
  // query succeeds, while the count stays at Reader's default of 0xFFFF.
  struct Query {
    const char* typeName;
    bool nullStatus;
    std::int32_t statusResult, countResult;
  } queries[] = {
      {"ANY", false, 0, 0xFFFF},
      {"ANY", true, 10, 10},
      {"", false, 10, 10},
  };
  for (const Query& q : queries) {
    std::int32_t value = 1234;
    std::int32_t* out = q.nullStatus ? nullptr : &value;
    EXPECT_EQ(registry_.QueryReaderStatus(q.typeName, out), q.statusResult) << q.typeName;
    EXPECT_EQ(registry_.CountReaders(q.typeName, out), q.countResult) << q.typeName;
    EXPECT_EQ(Live(), 0);
  }
  std::int32_t status = 0;
  EXPECT_EQ(registry_.QueryReaderStatus("ANY", &status), 0);
  EXPECT_EQ(status, 500);
  std::int32_t count = 1234;
  EXPECT_EQ(registry_.CountReaders("ANY", &count), 0xFFFF);
  EXPECT_EQ(count, 1234);
  EXPECT_EQ(registry_.QueryReaderStatus(nullptr, &status), 10);
  EXPECT_EQ(registry_.CountReaders(nullptr, &count), 10);

  std::uint32_t bufLen = 4;
  char buf[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(registry_.ListReaderPaths("ANY", buf, &bufLen, &count), 0xFFFF);
  EXPECT_EQ(registry_.ListReaderPaths("ANY", nullptr, &bufLen, &count), 0xFFFF);  // null buf passed on
  EXPECT_EQ(registry_.ListReaderPaths("ANY", buf, nullptr, &count), 50);
  EXPECT_EQ(registry_.ListReaderPaths("ANY", buf, &bufLen, nullptr), 50);
  EXPECT_EQ(registry_.ListReaderPaths(nullptr, buf, &bufLen, &count), 50);
  EXPECT_EQ(registry_.ListReaderPaths("", buf, &bufLen, &count), 50);
  EXPECT_EQ(bufLen, 4u);
  EXPECT_EQ(std::memcmp(buf, "wxyz", 4), 0);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(registry_.Readers().Count(), 0u);
  // Only the four queries that got past the argument test made a reader.
  EXPECT_EQ(g_made.size(), 6u);
}

TEST_F(RegistryTest, DestructionDeletesOldestFirstWithoutClosing) {
  g_plans["A"] = {1, 0, {}};
  g_plans["B"] = {2, 0, {}};
  // "C" shares handle 1 with "A" but was opened after "B", so the expected order can come from the
  // order of opening and not from the handles.
  g_plans["C"] = {1, 0, {}};
  {
    ReaderRegistry registry(MakeScripted);
    ASSERT_EQ(registry.OpenReader("A"), 1);
    ASSERT_EQ(registry.OpenReader("B"), 2);
    ASSERT_EQ(registry.OpenReader("C"), 1);
    ASSERT_EQ(Live(), 3);
  }
  EXPECT_EQ(Live(), 0);
  // Destruction does not call Close on the readers, so whoever needs a device closed must call
  // CloseReader first.
  EXPECT_TRUE(ScriptedReader::Closed().empty());
  EXPECT_EQ(ScriptedReader::Deleted(), (std::vector<std::string>{"A#0", "B#1", "C#2"}));
}

TEST(ReaderListTest, AddFindRemoveDeleteAll) {
  // This test has no fixture, so it clears the shared log and takes its own baseline.
  ScriptedReader::Deleted().clear();
  const int liveBefore = ScriptedReader::Live();
  ReaderList list;
  EXPECT_EQ(list.Add(nullptr), 10);
  EXPECT_EQ(list.Find(1), nullptr);
  EXPECT_EQ(list.Remove(1), 10);

  ScriptedReader* readers[3];
  const ReaderHandle handles[3] = {4, 6, 4};
  for (int i = 0; i < 3; ++i) {
    readers[i] = new ScriptedReader("r" + std::to_string(i));
    readers[i]->OpenAs(handles[i]);
    // The list finds readers by their handle, so each one is opened before it is added. r0 and r2
    // share handle 4 to test lookup among duplicates.
    readers[i]->Open("x");
    EXPECT_EQ(list.Add(readers[i]), 0);
  }
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Find(4), readers[0]);
  EXPECT_EQ(list.Find(6), readers[1]);
  EXPECT_EQ(list.Find(5), nullptr);

  // Remove takes out and deletes just the earliest match, r0, after which handle 4 leads to r2.
  EXPECT_EQ(list.Remove(4), 0);
  EXPECT_EQ(list.Find(4), readers[2]);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Remove(6), 0);  // the middle is gone; the last stays reachable
  EXPECT_EQ(list.Find(4), readers[2]);

  EXPECT_EQ(list.DeleteAll(), 0);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Find(4), nullptr);
  EXPECT_EQ(ScriptedReader::Live(), liveBefore);
  // Remove deleted r0 and r1, and DeleteAll had only r2 left, so each reader appears exactly once.
  EXPECT_EQ(ScriptedReader::Deleted(), (std::vector<std::string>{"r0", "r1", "r2"}));

  // The list can be used again after DeleteAll.
  auto* again = new ScriptedReader("again");
  EXPECT_EQ(list.Add(again), 0);
  EXPECT_EQ(list.Count(), 1u);
}

}  // namespace
}  // namespace zelvar

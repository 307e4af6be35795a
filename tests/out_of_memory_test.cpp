// Behaviour when the library's allocations fail. This program replaces the
// non-throwing operator new, which is the only form the library uses, with one
// that can be told to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "exports/reader_registry.h"
#include "platform/sim/sim_platform.h"
#include "support/scripted_reader.h"

namespace {
bool g_failNothrowNew = false;
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowNew) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowNew) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Memory from the replacements above is released through the ordinary
// deletes, so those are replaced to match.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace zelvar {
namespace {

using test::ScriptedReader;

class OutOfMemoryTest : public testing::Test {
 protected:
  void TearDown() override { g_failNothrowNew = false; }
};

// The test factory makes its reader with the throwing new, so that only the
// registry's own allocation fails.
Reader* MakeOpenable(const char*) {
  auto* reader = new ScriptedReader("openable");
  reader->OpenAs(17);
  return reader;
}

TEST_F(OutOfMemoryTest, NoRoomForTheListEntryClosesAndDeletesTheReader) {
  ScriptedReader::Closed().clear();
  ScriptedReader::Deleted().clear();
  const int liveBefore = ScriptedReader::Live();
  ReaderRegistry registry(MakeOpenable);
  g_failNothrowNew = true;
  EXPECT_EQ(registry.OpenReader("X"), 0);
  EXPECT_EQ(registry.OpenReaderByPath("X", "p"), 0);
  g_failNothrowNew = false;
  EXPECT_EQ(registry.Readers().Count(), 0u);
  EXPECT_EQ(ScriptedReader::Live(), liveBefore);
  EXPECT_EQ(ScriptedReader::Closed().size(), 2u);
  EXPECT_EQ(ScriptedReader::Deleted().size(), 2u);
}

TEST_F(OutOfMemoryTest, NoRoomForAReaderFailsOpensAndQueries) {
  sim::SimPlatform sim;
  sim::ScopedPlatform installed(sim);
  ReaderRegistry registry;  // the real factory
  std::int32_t value = 1234;
  std::uint32_t bufLen = 10;
  g_failNothrowNew = true;
  EXPECT_EQ(CreateReader("COM1"), nullptr);
  EXPECT_EQ(registry.OpenReader("PALIMOR1"), 0);
  EXPECT_EQ(registry.QueryReaderStatus("COM1", &value), 10);
  EXPECT_EQ(registry.CountReaders("COM1", &value), 10);
  EXPECT_EQ(registry.ListReaderPaths("COM1", nullptr, &bufLen, &value), 50);
  g_failNothrowNew = false;
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(bufLen, 10u);
}

TEST_F(OutOfMemoryTest, NoRoomForTheCommandBlockIsAFailedExchange) {
  ScriptedReader reader;
  reader.Answer({0x90, 0x00});
  const std::uint8_t cmd[5] = {0x00, 0xA4, 0x00, 0x00, 0x00};
  std::uint8_t resp[4];
  std::uint8_t len = sizeof resp;
  g_failNothrowNew = true;
  EXPECT_EQ(reader.SendBlock(cmd, 5, kDadCard), 0);
  EXPECT_EQ(reader.Transmit(5, cmd, &len, resp, kDadCard), 0xFFFF);
  g_failNothrowNew = false;
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(reader.Written().empty());
}

}  // namespace
}  // namespace zelvar

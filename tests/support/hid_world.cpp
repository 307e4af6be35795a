/*
 * Checks after each test that the simulated HID worlds it used hold no leaked resources, and
 * supplies replacement worlds, a filtered view of the platform's call log and device paths of a
 * chosen length.
 */
#include "support/hid_world.h"

namespace zelvar::test {

void HidWorldTest::TearDown() {
  std::vector<const sim::SimHidWorld*> worlds{&world_};
  for (const auto& world : fresh_) worlds.push_back(world.get());
  for (const sim::SimHidWorld* world : worlds) {
    EXPECT_EQ(world->OpenSets(), 0u) << "a device information set was not destroyed";
    EXPECT_EQ(world->OutstandingPreparsedData(), 0u) << "preparsed data were not freed";
    EXPECT_EQ(world->WrongEntryCalls(), 0u) << "an entry point was called through another address";
  }
  EXPECT_EQ(platform_.OpenHandleCount(), 0u) << "a handle was left open";
}

sim::SimHidWorld& HidWorldTest::FreshWorld() {
  // Replaced worlds stay in fresh_, so TearDown can still read their counters.
  fresh_.push_back(std::make_unique<sim::SimHidWorld>());
  platform_.AttachHid(fresh_.back().get());
  return *fresh_.back();
}

std::vector<std::string> HidWorldTest::CallsNamed(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& call : platform_.Calls()) {
    // Without a space find gives npos, and the whole entry counts as the name.
    const std::string name = call.substr(0, call.find(' '));
    for (const std::string& wanted : names) {
      if (name == wanted) {
        out.push_back(call);
        break;
      }
    }
  }
  return out;
}

// The prefix takes 9 characters besides match, so a length below match.size() + 9 cuts it short.
std::string PathOfLength(const std::string& match, std::size_t length) {
  std::string path = "\\\\?\\hid#" + match + "#";
  while (path.size() < length) path += static_cast<char>('a' + path.size() % 26);
  path.resize(length);
  return path;
}

}  // namespace zelvar::test

#include "support/hid_world.h"

namespace zelvar::test {

void HidWorldTest::TearDown() {
  EXPECT_EQ(world_.OpenSets(), 0u) << "a device information set was not destroyed";
  EXPECT_EQ(world_.OutstandingPreparsedData(), 0u) << "preparsed data were not freed";
  EXPECT_EQ(platform_.OpenHandleCount(), 0u) << "a handle was left open";
  EXPECT_EQ(world_.WrongEntryCalls(), 0u) << "an entry point was called through another address";
}

std::vector<std::string> HidWorldTest::CallsNamed(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& call : platform_.Calls()) {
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

std::string PathOfLength(const std::string& match, std::size_t length) {
  std::string path = "\\\\?\\hid#" + match + "#";
  while (path.size() < length) path += static_cast<char>('a' + path.size() % 26);
  path.resize(length);
  return path;
}

}  // namespace zelvar::test

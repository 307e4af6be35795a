/*
 * Asks the exports which device paths and which presence status belong to a type name, and hands
 * the answers to the tests as plain C++ values.
 */
#include "support/device_queries.h"

#include <gtest/gtest.h>

#include "zelvar_reader.h"

namespace zelvar::test {

std::vector<std::string> Listed(const char* typeName, std::int32_t* result) {
  std::vector<char> buf(64 * 1024, '\x7F');
  std::uint32_t size = static_cast<std::uint32_t>(buf.size());
  // A count the call leaves unwritten stays negative, so the walk below yields no paths.
  std::int32_t count = -7;
  *result = CT_EnumDeviceByType(typeName, buf.data(), &size, &count);
  std::vector<std::string> paths;
  const char* at = buf.data();
  for (std::int32_t i = 0; i < count; ++i) {
    paths.emplace_back(at);
    at += paths.back().size() + 1;
  }
  return paths;
}

std::int32_t Status(const char* typeName) {
  std::int32_t status = -7;
  EXPECT_EQ(GetReaderStatus(typeName, &status), 0) << typeName;
  return status;
}

}  // namespace zelvar::test

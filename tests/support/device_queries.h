// The device queries of the exports as the HID tests read them back.
#ifndef ZELVAR_TESTS_SUPPORT_DEVICE_QUERIES_H
#define ZELVAR_TESTS_SUPPORT_DEVICE_QUERIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::test {

// The paths CT_EnumDeviceByType reports for typeName (into a large buffer),
// walked by the count it writes; its result in *result.
std::vector<std::string> Listed(const char* typeName, std::int32_t* result);

// The presence status GetReaderStatus writes for typeName; a result other
// than 0 fails the test.
std::int32_t Status(const char* typeName);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_DEVICE_QUERIES_H

// Where the tests find their data files.
#ifndef ZELVAR_TESTS_SUPPORT_TEST_DATA_H
#define ZELVAR_TESTS_SUPPORT_TEST_DATA_H

#include <string>

namespace zelvar::test {

// The full path of `name` in the tests' data folder.
std::string DataPath(const std::string& name);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_TEST_DATA_H

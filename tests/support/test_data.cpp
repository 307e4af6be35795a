/*
 * Joins a file name to the folder fixed at compile time.
 */
#include "support/test_data.h"

namespace zelvar::test {

std::string DataPath(const std::string& name) { return std::string(ZELVAR_TEST_DATA_DIR) + "/" + name; }

}  // namespace zelvar::test

// Byte strings and the CommandBlock as the tests build them.
#ifndef ZELVAR_TESTS_SUPPORT_BLOCKS_H
#define ZELVAR_TESTS_SUPPORT_BLOCKS_H

#include <cstdint>
#include <vector>

namespace zelvar::test {

using Bytes = std::vector<std::uint8_t>;

// The CommandBlock [dad][00][LEN][command].
Bytes Block(std::uint8_t dad, const Bytes& command);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_BLOCKS_H

#include "support/blocks.h"

namespace zelvar::test {

Bytes Block(std::uint8_t dad, const Bytes& command) {
  // Built byte by byte: GCC 12 misreads an insert after a braced list as out
  // of bounds at -O2.
  Bytes block;
  block.reserve(command.size() + 3);
  block.push_back(dad);
  block.push_back(0x00);
  block.push_back(static_cast<std::uint8_t>(command.size()));
  block.insert(block.end(), command.begin(), command.end());
  return block;
}

}  // namespace zelvar::test

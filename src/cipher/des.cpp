// Placeholder until the cipher lands: both calls write nothing.
#include "cipher/des.h"

namespace zelvar::des {

void Encrypt(std::uint8_t*, const std::uint8_t*, const std::uint8_t*) {}
void Decrypt(std::uint8_t*, const std::uint8_t*, const std::uint8_t*) {}

}  // namespace zelvar::des

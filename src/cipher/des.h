// Single-block DES (FIPS 46-3): one 8-byte block under an 8-byte key whose
// parity bits (the low bit of each byte) are ignored. No state survives a
// call; the output may be the same buffer as the input or the key. A null
// pointer makes the call return without effect.
#ifndef ZELVAR_CIPHER_DES_H
#define ZELVAR_CIPHER_DES_H

#include <cstdint>

namespace zelvar::des {

void Encrypt(std::uint8_t* output, const std::uint8_t* input, const std::uint8_t* key);
void Decrypt(std::uint8_t* output, const std::uint8_t* input, const std::uint8_t* key);

}  // namespace zelvar::des

#endif  // ZELVAR_CIPHER_DES_H

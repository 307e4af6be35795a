// Single-block DES (FIPS 46-3): one 8-byte block under an 8-byte key whose
// parity bits (the low bit of each byte) are ignored. No state survives a
// call; the output may be the same buffer as the input or the key. A null
// pointer makes the call return without effect.
//
// Both take the calling convention of the exports (ZR_CALL), so that the
// exports DesEncrypt and DesDecrypt are a single jump to them: with another
// convention the 32-bit DLL's __stdcall export would copy the three
// arguments and make a second call.
#ifndef ZELVAR_CIPHER_DES_H
#define ZELVAR_CIPHER_DES_H

#include <cstdint>

#include "zelvar_reader.h"

namespace zelvar::des {

void ZR_CALL Encrypt(std::uint8_t* output, const std::uint8_t* input, const std::uint8_t* key);
void ZR_CALL Decrypt(std::uint8_t* output, const std::uint8_t* input, const std::uint8_t* key);

}  // namespace zelvar::des

#endif  // ZELVAR_CIPHER_DES_H

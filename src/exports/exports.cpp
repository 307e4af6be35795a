// The export table: each export forwards its arguments unchanged to the
// registry operation of the same role and returns its result untranslated.
#include "cipher/des.h"
#include "exports/reader_registry.h"
#include "zelvar_reader.h"

namespace {
// The one registry of the library, built with an empty list when the library
// is loaded and destroyed (its remaining readers deleted, none closed) when it
// is unloaded.
zelvar::ReaderRegistry g_registry;
}  // namespace

extern "C" {

ZR_API ReaderHandle ZR_CALL CT_open(const char* typeName) { return g_registry.OpenReader(typeName); }

ZR_API ReaderHandle ZR_CALL CT_OpenByPath(const char* typeName, const char* path) {
  return g_registry.OpenReaderByPath(typeName, path);
}

ZR_API int32_t ZR_CALL CT_close(ReaderHandle handle) { return g_registry.CloseReader(handle); }

ZR_API int32_t ZR_CALL CT_reset(ReaderHandle handle) { return g_registry.ResetReader(handle); }

ZR_API int32_t ZR_CALL ICC_reset(ReaderHandle handle, uint8_t* respLen, uint8_t* resp) {
  return g_registry.ResetReaderCard(handle, respLen, resp);
}

ZR_API int32_t ZR_CALL ICC_tsi_api(ReaderHandle handle, uint32_t len, const uint8_t* cmd,
                                   uint8_t* respLen, uint8_t* resp) {
  return g_registry.TransmitToCard(handle, static_cast<uint8_t>(len & 0xFFu), cmd, respLen, resp);
}

ZR_API int32_t ZR_CALL GetReaderStatus(const char* typeName, int32_t* status) {
  return g_registry.QueryReaderStatus(typeName, status);
}

ZR_API int32_t ZR_CALL EnumReaders(const char* typeName, int32_t* count) {
  return g_registry.CountReaders(typeName, count);
}

ZR_API int32_t ZR_CALL CT_EnumDeviceByType(const char* typeName, char* buf, uint32_t* bufLen,
                                           int32_t* count) {
  return g_registry.ListReaderPaths(typeName, buf, bufLen, count);
}

ZR_API void ZR_CALL DesEncrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) {
  zelvar::des::Encrypt(output, input, key);
}

ZR_API void ZR_CALL DesDecrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) {
  zelvar::des::Decrypt(output, input, key);
}

}  // extern "C"

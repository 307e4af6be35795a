// The POSIX backend's PC/SC client on the system's pcsc-lite: the declared
// types match the library's own header, and without a service the exports
// fail at once and give the library back. (The end-to-end tests with a
// private service and a reader behind it live with the driver's harness.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <winscard.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/posix/posix_pcsc.h"
#include "support/temp_dir.h"
#include "zelvar_reader.h"

namespace zelvar {
namespace {

using lite = platform::posix::PcscLiteApi;

static_assert(sizeof(lite::Dword) == sizeof(DWORD) && sizeof(lite::Long) == sizeof(LONG),
              "DWORD and LONG as the library has them");
static_assert(sizeof(lite::Context) == sizeof(SCARDCONTEXT) &&
                  sizeof(lite::Card) == sizeof(SCARDHANDLE),
              "contexts and card handles");
static_assert(sizeof(lite::ReaderState) == sizeof(SCARD_READERSTATE) &&
                  offsetof(lite::ReaderState, dwCurrentState) ==
                      offsetof(SCARD_READERSTATE, dwCurrentState) &&
                  offsetof(lite::ReaderState, dwEventState) == offsetof(SCARD_READERSTATE, dwEventState) &&
                  offsetof(lite::ReaderState, cbAtr) == offsetof(SCARD_READERSTATE, cbAtr) &&
                  offsetof(lite::ReaderState, rgbAtr) == offsetof(SCARD_READERSTATE, rgbAtr) &&
                  lite::kMaxAtrSize == MAX_ATR_SIZE,
              "SCARD_READERSTATE");
static_assert(sizeof(lite::IoRequest) == sizeof(SCARD_IO_REQUEST), "SCARD_IO_REQUEST");
static_assert(SCARD_E_NO_SERVICE == static_cast<LONG>(platform::kScardENoService) &&
                  SCARD_E_NO_READERS_AVAILABLE == static_cast<LONG>(platform::kScardENoReadersAvailable) &&
                  SCARD_W_REMOVED_CARD == static_cast<LONG>(platform::kScardWRemovedCard) &&
                  SCARD_STATE_PRESENT == platform::kScardStatePresent &&
                  SCARD_STATE_EMPTY == platform::kScardStateEmpty &&
                  SCARD_PROTOCOL_T1 == platform::kScardProtocolT1 &&
                  SCARD_SHARE_EXCLUSIVE == platform::kScardShareExclusive &&
                  SCARD_RESET_CARD == platform::kScardResetCard,
              "the codes and values the seam shares");

bool LibraryLoaded() {
  void* handle = ::dlopen(platform::posix::kPcscLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(PcscClientTest, WithoutAServiceNothingOpensAtOnceAndTheLibraryIsGivenBack) {
  void* probe = ::dlopen(platform::posix::kPcscLibraryName, RTLD_NOW);
  if (probe == nullptr) GTEST_SKIP() << "libpcsclite.so.1 is not installed";
  ::dlclose(probe);
  ASSERT_FALSE(LibraryLoaded()) << "the library stays loaded without a user";
  // The client reads the socket's name when it is loaded; none listens here.
  test::TempDirectory dir;
  const std::string socket = (dir.Path() / "pcscd.comm").string();
  ASSERT_EQ(::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CT_open("PCSC1"), 0);
  EXPECT_EQ(CT_OpenByPath("PCSC", "Any Reader 00 00"), 0);
  std::int32_t status = -7;
  EXPECT_EQ(GetReaderStatus("PCSC1", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  std::int32_t count = -7;
  EXPECT_EQ(EnumReaders("PCSC", &count), ZR_E_DISCOVERY);
  EXPECT_EQ(count, -7);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A generous bound: the client answers "no service" at once.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 5000);
  EXPECT_FALSE(LibraryLoaded()) << "the library was left loaded";
  ::unsetenv("PCSCLITE_CSOCK_NAME");
}

}  // namespace
}  // namespace zelvar

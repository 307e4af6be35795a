// ZelvarReader.dll's serial reader on Wine's real serial calls: the program
// loads the DLL as an application does and talks to zelvar-virtual-reader
// through a COM port of the prefix that scripts/wine-virtual-reader.sh maps
// onto the reader's pty. The port's name comes as --port=COMn; which reader
// options go with which test is set where the tests are listed
// (tests/win/CMakeLists.txt).
//
// Wine does not refuse a second open of a COM port, so exclusive opening is
// proven natively (tests/tty/) and on the simulated backend, not here.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/serial_session.h"
#include "zelvar_reader.h"

namespace {

namespace session = zelvar::test::serial_session;

std::string g_port;

std::string DllPath() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  const std::size_t slash = dir.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
         "\\ZelvarReader.dll";
}

template <typename Fn>
Fn Entry(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, name)));
}

class WineSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_port.empty()) << "no --port=COMn given (scripts/wine-virtual-reader.sh)";
    dll_ = LoadLibraryA(DllPath().c_str());
    ASSERT_NE(dll_, nullptr) << DllPath();
    exports_.open = Entry<decltype(exports_.open)>(dll_, "CT_open");
    exports_.close = Entry<decltype(exports_.close)>(dll_, "CT_close");
    exports_.reset = Entry<decltype(exports_.reset)>(dll_, "CT_reset");
    exports_.iccReset = Entry<decltype(exports_.iccReset)>(dll_, "ICC_reset");
    exports_.tsiApi = Entry<decltype(exports_.tsiApi)>(dll_, "ICC_tsi_api");
    ASSERT_TRUE(exports_.open && exports_.close && exports_.reset && exports_.iccReset &&
                exports_.tsiApi);
  }
  void TearDown() override {
    if (dll_ != nullptr) FreeLibrary(dll_);
  }

  HMODULE dll_ = nullptr;
  session::Exports exports_{};
};

// The reader answers whole or in chunks (the test list runs it both ways).
TEST_F(WineSerial, CardSession) { session::RunCardSession(exports_, g_port.c_str()); }

// Needs the reader started with tests/data/control_bytes.table.
TEST_F(WineSerial, ControlBytesPassUnchanged) {
  session::RunControlBytes(exports_, g_port.c_str());
}

// Needs a reader started with --late 2:1500.
TEST_F(WineSerial, LateAnswer) { session::RunLateAnswerSession(exports_, g_port.c_str()); }

// Needs a reader started with --stray: every command gets its own answer.
TEST_F(WineSerial, StrayByteAfterEachBlock) {
  EXPECT_EQ(session::RunHostileLineSession(exports_, g_port.c_str(), 2),
            2 * session::kCommandsPerRound);
}

// Needs a reader started with --always-late: no command gets another's answer.
TEST_F(WineSerial, AlwaysLate) { session::RunHostileLineSession(exports_, g_port.c_str(), 1); }

// Needs a reader started with --silent.
TEST_F(WineSerial, SilentReader) { session::RunSilentSession(exports_, g_port.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) g_port = argv[i] + 7;
  }
  return RUN_ALL_TESTS();
}

// ZelvarReader.dll called from many threads at once, as an application with
// worker threads calls it: software cards in real files opened, reset and
// closed on eight threads, two of them sharing one handle, beside the DES
// exports and the device queries; and CT_close racing ICC_reset on one
// handle, round after round. The DLL's locks are the system's SRW locks.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zelvar_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using CtOpenFn = std::int32_t(__stdcall*)(const char*);
using HandleFn = std::int32_t(__stdcall*)(std::int32_t);
using IccResetFn = std::int32_t(__stdcall*)(std::int32_t, std::uint8_t*, std::uint8_t*);
using NameIntFn = std::int32_t(__stdcall*)(const char*, std::int32_t*);
using DesFn = void(__stdcall*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);

template <typename Fn>
Fn Entry(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, name)));
}

// The DLL beside this program and the exports the threads call.
struct Dll {
  Dll() {
    char path[MAX_PATH] = {};
    std::string dir(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    module = LoadLibraryA((dir + "ZelvarReader.dll").c_str());
    if (module == nullptr) return;
    open = Entry<CtOpenFn>(module, "CT_open");
    close = Entry<HandleFn>(module, "CT_close");
    reset = Entry<HandleFn>(module, "CT_reset");
    iccReset = Entry<IccResetFn>(module, "ICC_reset");
    status = Entry<NameIntFn>(module, "GetReaderStatus");
    count = Entry<NameIntFn>(module, "EnumReaders");
    encrypt = Entry<DesFn>(module, "DesEncrypt");
    decrypt = Entry<DesFn>(module, "DesDecrypt");
  }
  ~Dll() {
    if (module != nullptr) FreeLibrary(module);
  }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  HMODULE module = nullptr;
  CtOpenFn open = nullptr;
  HandleFn close = nullptr;
  HandleFn reset = nullptr;
  IccResetFn iccReset = nullptr;
  NameIntFn status = nullptr;
  NameIntFn count = nullptr;
  DesFn encrypt = nullptr;
  DesFn decrypt = nullptr;
};

// Known answers of single DES (NIST SP 800-17): key, plaintext, ciphertext.
struct DesCase {
  std::uint8_t key[8], plain[8], cipher[8];
};
constexpr DesCase kDes[] = {
    {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
     {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x20, 0xB9, 0xE7, 0x67, 0xB2, 0xFB, 0x14, 0x56}},
    {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
     {0xEC, 0xBF, 0xE3, 0xBD, 0x3F, 0x59, 0x1A, 0x5E},
     {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x10, 0x86, 0x91, 0x15, 0x19, 0x58, 0x01, 0x01},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0xAF, 0x52, 0x71, 0x20, 0xC4, 0x85, 0xCB, 0xB0}},
    {{0x37, 0xD0, 0x6B, 0xB5, 0x16, 0xCB, 0x75, 0x46},
     {0x16, 0x4D, 0x5E, 0x40, 0x4F, 0x27, 0x52, 0x32},
     {0x0A, 0x2A, 0xEE, 0xAE, 0x3F, 0xF4, 0xAB, 0x77}},
};

Bytes AtrOf(int card) { return {0x3B, 0x02, 0x14, static_cast<std::uint8_t>(card)}; }

// Each test in a fresh current directory, with the card files Quendaris1 to
// Quendaris<n>, card k answering AtrOf(k).
class DllThreadsTest : public ::testing::Test {
 protected:
  static constexpr int kCards = 6;

  void SetUp() override {
    ASSERT_NE(dll_.module, nullptr);
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous_), 0u);
    dir_ = std::string(temp) + "zelvar-threads-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    for (int k = 1; k <= kCards; ++k) {
      std::string file(10656, '\0');
      const Bytes atr = AtrOf(k);
      file[1] = static_cast<char>(atr.size());
      for (std::size_t i = 0; i < atr.size(); ++i) file[2 + i] = static_cast<char>(atr[i]);
      const std::string name = "Quendaris" + std::to_string(k);
      std::FILE* f = std::fopen(name.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
      std::fclose(f);
    }
  }
  void TearDown() override {
    for (int k = 1; k <= kCards; ++k) DeleteFileA(("Quendaris" + std::to_string(k)).c_str());
    SetCurrentDirectoryA(previous_);
    RemoveDirectoryA(dir_.c_str());
  }

  // "" when ICC_reset on the handle answers card k's answer to reset.
  std::string CheckReset(std::int32_t handle, int card) {
    std::uint8_t atr[64] = {};
    std::uint8_t length = sizeof atr;
    const std::int32_t sw = dll_.iccReset(handle, &length, atr);
    if (sw == 0x9000 && Bytes(atr, atr + length) == AtrOf(card)) return {};
    return "card " + std::to_string(card) + ": ICC_reset answered " + std::to_string(sw) +
           " with " + std::to_string(length) + " bytes";
  }

  // "" when every DES known answer comes out, both ways.
  std::string CheckDes(int round) {
    const DesCase& c = kDes[static_cast<std::size_t>(round) % (sizeof kDes / sizeof kDes[0])];
    std::uint8_t out[8] = {};
    dll_.encrypt(out, c.plain, c.key);
    if (Bytes(out, out + 8) != Bytes(c.cipher, c.cipher + 8)) return "DesEncrypt";
    dll_.decrypt(out, c.cipher, c.key);
    if (Bytes(out, out + 8) != Bytes(c.plain, c.plain + 8)) return "DesDecrypt";
    return {};
  }

  Dll dll_;
  char previous_[MAX_PATH] = {};
  std::string dir_;
};

TEST_F(DllThreadsTest, SoftCardsDesAndQueriesOnEightThreads) {
  // Whatever Wine's HID library finds, each count must be the same as alone.
  std::int32_t hidCount = -1;
  const std::int32_t hidResult = dll_.count("KR450", &hidCount);
  // Threads 6 and 7 share card 6, opened here.
  const std::int32_t shared = dll_.open("PALIMOR6");
  ASSERT_EQ(shared, 106);

  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int card = t < 6 ? t + 1 : 6;
      std::string& failure = failures[static_cast<std::size_t>(t)];
      std::int32_t handle = t < 6 ? 0 : shared;
      for (int round = 0; round < 300 && failure.empty(); ++round) {
        // The threads with a reader of their own reopen it every 25 rounds.
        if (t < 6 && round % 25 == 0) {
          if (handle != 0 && dll_.close(handle) != 0) failure = "CT_close";
          handle = dll_.open(("PALIMOR" + std::to_string(card)).c_str());
          if (handle != 100 + card) failure = "CT_open " + std::to_string(handle);
        }
        if (failure.empty()) failure = CheckReset(handle, card);
        if (failure.empty() && dll_.reset(handle) != 0x9000) failure = "CT_reset";
        if (failure.empty()) failure = CheckDes(round + t);
        std::int32_t value = -1;
        if (failure.empty() && round % 10 == 0) {
          const std::string name = "PALIMOR" + std::to_string(card);
          if (dll_.status(name.c_str(), &value) != 0 || value != ZR_STATUS_PRESENT) {
            failure = "GetReaderStatus " + std::to_string(value);
          }
          value = -1;
          if (failure.empty() && (dll_.count("KR450", &value) != hidResult || value != hidCount)) {
            failure = "EnumReaders " + std::to_string(value);
          }
        }
      }
      if (t < 6 && handle != 0 && dll_.close(handle) != 0 && failure.empty()) failure = "CT_close";
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(dll_.close(shared), 0);
  EXPECT_EQ(dll_.close(shared), ZR_CLOSE_FAILED);
}

// CT_close while another thread keeps resetting the card on the same handle:
// every reset before the close answers the card, every one after it the
// unknown-handle answer with the buffer untouched, and the close succeeds.
TEST_F(DllThreadsTest, CloseRacingResetsOnTheSameHandle) {
  for (int round = 0; round < 300; ++round) {
    const std::int32_t handle = dll_.open("PALIMOR1");
    ASSERT_EQ(handle, 101);
    // The close comes after 0 to 3 resets went through.
    const int resetsBeforeClose = round % 4;
    std::promise<void> closeNow;
    std::string failure;
    std::thread caller([&] {
      bool signalled = false;
      for (int r = 0; failure.empty(); ++r) {
        if (r == resetsBeforeClose) {
          closeNow.set_value();
          signalled = true;
        }
        std::uint8_t atr[64];
        std::uint8_t length = sizeof atr;
        for (std::uint8_t& b : atr) b = 0xA5;
        const std::int32_t sw = dll_.iccReset(handle, &length, atr);
        if (sw == ZR_SW_MISSING_ARGUMENT) {
          if (length != sizeof atr || atr[0] != 0xA5) failure = "buffer touched";
          break;
        }
        if (sw != 0x9000 || Bytes(atr, atr + length) != AtrOf(1)) {
          failure = "ICC_reset " + std::to_string(sw);
        }
        std::this_thread::yield();
      }
      if (!signalled) closeNow.set_value();  // failed early: the close is still due
    });
    closeNow.get_future().wait();
    EXPECT_EQ(dll_.close(handle), 0) << "round " << round;
    caller.join();
    ASSERT_EQ(failure, "") << "round " << round;
    EXPECT_EQ(dll_.close(handle), ZR_CLOSE_FAILED);
  }
}

}  // namespace

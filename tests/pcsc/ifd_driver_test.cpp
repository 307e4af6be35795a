// libifd-zelvar.so driven directly, as pcscd drives it: loaded with dlopen,
// its ten entry points looked up by name, called with pcscd's arguments
// (Luns, tags, buffers of pcscd's sizes) against virtual readers on ptys and
// a software card. Runs in every build, the sanitizer build too, and needs
// no pcscd.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/serial_session.h"
#include "support/temp_dir.h"

namespace zelvar::test {
namespace {

using Bytes = std::vector<UCHAR>;

// The virtual reader's built-in card.
using serial_session::kAtr;
using serial_session::kReadBinary;
using serial_session::kSelect;
// What PC/SC passes up: the data with the status word.
const Bytes kFciAndSw = [] {
  Bytes answer = serial_session::kFci;
  answer.insert(answer.end(), {0x90, 0x00});
  return answer;
}();

// The driver's entry points, looked up as pcscd looks them up.
struct Driver {
  void* module = nullptr;
  RESPONSECODE (*createByName)(DWORD, LPSTR) = nullptr;
  RESPONSECODE (*create)(DWORD, DWORD) = nullptr;
  RESPONSECODE (*close)(DWORD) = nullptr;
  RESPONSECODE (*getCapabilities)(DWORD, DWORD, PDWORD, PUCHAR) = nullptr;
  RESPONSECODE (*setCapabilities)(DWORD, DWORD, DWORD, PUCHAR) = nullptr;
  RESPONSECODE (*setProtocol)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) = nullptr;
  RESPONSECODE (*power)(DWORD, DWORD, PUCHAR, PDWORD) = nullptr;
  RESPONSECODE (*transmit)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD,
                           PSCARD_IO_HEADER) = nullptr;
  RESPONSECODE (*control)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD) = nullptr;
  RESPONSECODE (*presence)(DWORD) = nullptr;
};

template <typename F>
void Bind(void* module, const char* name, F** out) {
  *out = reinterpret_cast<F*>(::dlsym(module, name));
}

const Driver& TheDriver() {
  static Driver driver = [] {
    Driver d;
    d.module = ::dlopen(ZELVAR_PCSC_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (d.module == nullptr) return d;
    Bind(d.module, "IFDHCreateChannelByName", &d.createByName);
    Bind(d.module, "IFDHCreateChannel", &d.create);
    Bind(d.module, "IFDHCloseChannel", &d.close);
    Bind(d.module, "IFDHGetCapabilities", &d.getCapabilities);
    Bind(d.module, "IFDHSetCapabilities", &d.setCapabilities);
    Bind(d.module, "IFDHSetProtocolParameters", &d.setProtocol);
    Bind(d.module, "IFDHPowerICC", &d.power);
    Bind(d.module, "IFDHTransmitToICC", &d.transmit);
    Bind(d.module, "IFDHControl", &d.control);
    Bind(d.module, "IFDHICCPresence", &d.presence);
    return d;
  }();
  return driver;
}

// pcscd's Lun of reader n, slot 0.
constexpr DWORD LunOf(DWORD n) { return n << 16; }

RESPONSECODE Create(DWORD lun, const std::string& name) {
  std::string copy = name;
  return TheDriver().createByName(lun, copy.data());
}

struct Answer {
  RESPONSECODE result = 0;
  Bytes data;
};

// One command with a receive buffer of `capacity` bytes (pcscd's own is
// larger than any short APDU's answer).
Answer Transmit(DWORD lun, const Bytes& command, DWORD capacity = 65546) {
  SCARD_IO_HEADER send{SCARD_PROTOCOL_T1, 8};
  SCARD_IO_HEADER received{};
  Bytes tx = command;
  Bytes rx(capacity + 16, 0xEE);
  DWORD length = capacity;
  Answer answer;
  answer.result = TheDriver().transmit(lun, send, tx.data(), static_cast<DWORD>(tx.size()),
                                       rx.data(), &length, &received);
  // Nothing past the capacity is ever written.
  for (std::size_t i = capacity; i < rx.size(); ++i) EXPECT_EQ(rx[i], 0xEE) << "byte " << i;
  EXPECT_LE(length, capacity);
  answer.data.assign(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(length));
  return answer;
}

Answer PowerUp(DWORD lun, DWORD action = IFD_POWER_UP) {
  UCHAR atr[MAX_ATR_SIZE];
  DWORD length = MAX_ATR_SIZE;
  Answer answer;
  answer.result = TheDriver().power(lun, action, atr, &length);
  answer.data.assign(atr, atr + length);
  return answer;
}

Answer Capability(DWORD lun, DWORD tag, DWORD capacity = 64) {
  Bytes value(capacity + 1);
  DWORD length = capacity;
  Answer answer;
  answer.result = TheDriver().getCapabilities(lun, tag, &length, value.data());
  answer.data.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min<DWORD>(length, capacity)));
  return answer;
}

class IfdDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TheDriver().module, nullptr) << ::dlerror();
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, {"-v"})) << reader_.Log();
  }
  void TearDown() override { TheDriver().close(kLun); }

  static constexpr DWORD kLun = LunOf(3);
  VirtualReaderProcess reader_;
};

TEST_F(IfdDriver, ExportsTheTenEntryPoints) {
  const Driver& d = TheDriver();
  for (const void* entry :
       {reinterpret_cast<const void*>(d.createByName), reinterpret_cast<const void*>(d.create),
        reinterpret_cast<const void*>(d.close), reinterpret_cast<const void*>(d.getCapabilities),
        reinterpret_cast<const void*>(d.setCapabilities),
        reinterpret_cast<const void*>(d.setProtocol), reinterpret_cast<const void*>(d.power),
        reinterpret_cast<const void*>(d.transmit), reinterpret_cast<const void*>(d.control),
        reinterpret_cast<const void*>(d.presence)}) {
    EXPECT_NE(entry, nullptr);
  }
}

// The life of a reader as pcscd leads it: channel, capabilities, presence,
// power up, protocol, commands, power down, close.
TEST_F(IfdDriver, SerialReaderSession) {
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  EXPECT_EQ(Capability(kLun, TAG_IFD_SLOTS_NUMBER).data, Bytes{1});
  EXPECT_EQ(Capability(kLun, TAG_IFD_SIMULTANEOUS_ACCESS).data, Bytes{PCSCLITE_MAX_READERS_CONTEXTS});
  EXPECT_EQ(Capability(kLun, TAG_IFD_THREAD_SAFE).data, Bytes{1});
  EXPECT_EQ(Capability(kLun, TAG_IFD_SLOT_THREAD_SAFE).data, Bytes{0});
  EXPECT_EQ(Capability(kLun, TAG_IFD_SLOTS_NUMBER, 0).result, IFD_ERROR_INSUFFICIENT_BUFFER);

  // A serial reader cannot tell: the presence check resets the card.
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);
  EXPECT_EQ(Capability(kLun, TAG_IFD_ATR).data, kAtr);

  const Answer atr = PowerUp(kLun);
  EXPECT_EQ(atr.result, IFD_SUCCESS);
  EXPECT_EQ(atr.data, kAtr);
  EXPECT_EQ(PowerUp(kLun, IFD_RESET).data, kAtr);
  EXPECT_EQ(Capability(kLun, SCARD_ATTR_ATR_STRING).data, kAtr);
  EXPECT_EQ(TheDriver().setProtocol(kLun, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x11, 0, 0),
            IFD_SUCCESS);
  EXPECT_EQ(TheDriver().setProtocol(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().setProtocol(kLun, SCARD_PROTOCOL_RAW, 0, 0, 0, 0),
            IFD_PROTOCOL_NOT_SUPPORTED);

  // The library completes 61 12 with GET RESPONSE: the FCI arrives whole.
  const Answer fci = Transmit(kLun, kSelect);
  EXPECT_EQ(fci.result, IFD_SUCCESS);
  EXPECT_EQ(fci.data, kFciAndSw);
  Bytes binary;
  for (UCHAR i = 0; i < 16; ++i) binary.push_back(i);
  binary.insert(binary.end(), {0x90, 0x00});
  EXPECT_EQ(Transmit(kLun, kReadBinary).data, binary);
  EXPECT_EQ(Transmit(kLun, {0x00, 0x12, 0x00, 0x00}).data, (Bytes{0x6D, 0x00}));

  UCHAR none[4];
  DWORD returned = 99;
  EXPECT_EQ(TheDriver().control(kLun, SCARD_CTL_CODE(3400), none, 0, none, sizeof none, &returned),
            IFD_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(returned, 0u);
  // pcscd answers SCardSetAttrib "unsupported feature" for IFD_ERROR_TAG.
  EXPECT_EQ(TheDriver().setCapabilities(kLun, TAG_IFD_ATR, 1, none), IFD_ERROR_TAG);
  EXPECT_EQ(TheDriver().setCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, 1, none), IFD_ERROR_TAG);
  EXPECT_EQ(TheDriver().create(LunOf(9), 0x0103F8), IFD_COMMUNICATION_ERROR);

  DWORD length = MAX_ATR_SIZE;
  UCHAR atrBuffer[MAX_ATR_SIZE];
  EXPECT_EQ(TheDriver().power(kLun, IFD_POWER_DOWN, atrBuffer, &length), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);
  EXPECT_EQ(TheDriver().power(kLun, 999, atrBuffer, &length), IFD_NOT_SUPPORTED);

  EXPECT_EQ(TheDriver().close(kLun), IFD_SUCCESS);
  // A Lun without a channel: the reader is gone for pcscd.
  EXPECT_EQ(TheDriver().presence(kLun), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(Transmit(kLun, kReadBinary).result, IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(PowerUp(kLun).result, IFD_COMMUNICATION_ERROR);
}

// The attributes applications ask for with SCardGetAttrib, as pcscd passes
// them on: each in its PC/SC form, a buffer too small answered with the size
// needed, an unknown one refused (pcscd: "unsupported feature").
TEST_F(IfdDriver, Attributes) {
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  // The ICC state before the card was asked for: none known.
  EXPECT_EQ(Capability(kLun, SCARD_ATTR_ICC_PRESENCE).data, Bytes{0});
  EXPECT_EQ(Capability(kLun, SCARD_ATTR_ICC_INTERFACE_STATUS).data, Bytes{0});
  ASSERT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);

  const auto dword = [](std::uint32_t value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  };
  const std::string vendor = "ZelvarReader";
  struct Case {
    DWORD tag;
    Bytes value;
  };
  for (const Case& c : {
           Case{SCARD_ATTR_VENDOR_NAME, Bytes(vendor.c_str(), vendor.c_str() + vendor.size() + 1)},
           Case{SCARD_ATTR_VENDOR_IFD_VERSION,
                dword((ZELVAR_VERSION_MAJOR << 24) | (ZELVAR_VERSION_MINOR << 16) |
                      ZELVAR_VERSION_PATCH)},
           Case{SCARD_ATTR_MAXINPUT, dword(255)},
           Case{SCARD_ATTR_ICC_PRESENCE, Bytes{2}},
           Case{SCARD_ATTR_ICC_INTERFACE_STATUS, Bytes{1}},
           Case{SCARD_ATTR_ATR_STRING, kAtr},
       }) {
    const Answer answer = Capability(kLun, c.tag);
    EXPECT_EQ(answer.result, IFD_SUCCESS) << std::hex << c.tag;
    EXPECT_EQ(answer.data, c.value) << std::hex << c.tag;
    // One byte short: refused, with the size it needs.
    Bytes value(c.value.size() + 1, 0xEE);
    DWORD length = static_cast<DWORD>(c.value.size() - 1);
    EXPECT_EQ(TheDriver().getCapabilities(kLun, c.tag, &length, value.data()),
              IFD_ERROR_INSUFFICIENT_BUFFER)
        << std::hex << c.tag;
    EXPECT_EQ(length, c.value.size()) << std::hex << c.tag;
    EXPECT_EQ(value[c.value.size() - 1], 0xEE) << std::hex << c.tag;
  }
  for (DWORD tag : {DWORD{SCARD_ATTR_VENDOR_IFD_SERIAL_NO}, DWORD{SCARD_ATTR_CHANNEL_ID},
                    DWORD{0x7FFF0000}}) {
    EXPECT_EQ(Capability(kLun, tag).result, IFD_ERROR_TAG) << std::hex << tag;
  }
}

// pcscd's event thread waits in the driver's event function instead of
// sleeping between presence checks; pcscd stops it with the stop function
// rather than by cancelling the thread.
TEST_F(IfdDriver, EventFunctions) {
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  using Wait = RESPONSECODE (*)(DWORD, int);
  using Stop = RESPONSECODE (*)(DWORD);
  Wait wait = nullptr;
  Stop stop = nullptr;
  DWORD length = sizeof wait;
  ASSERT_EQ(TheDriver().getCapabilities(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                        reinterpret_cast<PUCHAR>(&wait)),
            IFD_SUCCESS);
  EXPECT_EQ(length, sizeof wait);
  length = sizeof stop;
  ASSERT_EQ(TheDriver().getCapabilities(kLun, TAG_IFD_STOP_POLLING_THREAD, &length,
                                        reinterpret_cast<PUCHAR>(&stop)),
            IFD_SUCCESS);
  ASSERT_NE(wait, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(Capability(kLun, TAG_IFD_POLLING_THREAD_KILLABLE).data, Bytes{0});
  EXPECT_EQ(Capability(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, 4).result,
            IFD_ERROR_INSUFFICIENT_BUFFER);

  EXPECT_EQ(wait(kLun, 0), IFD_SUCCESS);
  // A wait of pcscd's ten minutes under way ends with the stop.
  std::atomic<RESPONSECODE> waited{IFD_COMMUNICATION_ERROR};
  std::thread waiter([&] { waited = wait(kLun, 10 * 60 * 1000); });
  EXPECT_EQ(stop(kLun), IFD_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited, IFD_SUCCESS);
  // A Lun without a channel: pcscd then sleeps its own interval.
  EXPECT_EQ(wait(LunOf(11), 10), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(stop(LunOf(11)), IFD_SUCCESS);
}

// What cannot be carried is refused before anything is sent; an answer larger
// than the caller's buffer is refused without a byte written past it.
TEST_F(IfdDriver, TransmitLimits) {
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  ASSERT_EQ(PowerUp(kLun).result, IFD_SUCCESS);
  const std::size_t before = reader_.BlocksReceived();

  struct Case {
    std::size_t commandLength;
    RESPONSECODE result;
  };
  // 256 bytes and more: over the one length byte of the library's exports
  // (an extended-length APDU, or a short one with 250 data bytes and Le).
  for (const Case& c : {Case{256, IFD_NOT_SUPPORTED}, Case{261, IFD_NOT_SUPPORTED},
                        Case{65544, IFD_NOT_SUPPORTED}, Case{0, IFD_NOT_SUPPORTED}}) {
    Bytes command(c.commandLength, 0x00);
    if (!command.empty()) command[1] = 0xD6;
    const Answer answer = Transmit(kLun, command);
    EXPECT_EQ(answer.result, c.result) << c.commandLength;
    EXPECT_TRUE(answer.data.empty());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reader_.BlocksReceived(), before) << reader_.Log();

  // 255 bytes is the longest command carried (this card answers it 6D 00).
  Bytes longest(255, 0x00);
  longest[1] = 0xD6;
  EXPECT_EQ(Transmit(kLun, longest).data, (Bytes{0x6D, 0x00}));

  // The FCI and its status word take 20 bytes.
  const Answer small = Transmit(kLun, kSelect, 19);
  EXPECT_EQ(small.result, IFD_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(small.data.empty());
  EXPECT_EQ(Transmit(kLun, kSelect, 1).result, IFD_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Transmit(kLun, kSelect, 20).data, kFciAndSw);
  // The reader was not given up over a small buffer.
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);
}

// The reader vanishes (its pty is closed): the command fails as a
// communication error, and the card is reported absent, not present with a
// stale answer to reset.
TEST_F(IfdDriver, ReaderThatVanishes) {
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  ASSERT_EQ(PowerUp(kLun).result, IFD_SUCCESS);
  ASSERT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);
  reader_.Stop();
  // The failed command finds the device gone: "no card" for it (pcscd's
  // SCARD_E_NO_SMARTCARD), and for the presence check right after.
  EXPECT_EQ(Transmit(kLun, kReadBinary).result, IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(Capability(kLun, SCARD_ATTR_ICC_PRESENCE).data, Bytes{0});
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(Capability(kLun, TAG_IFD_ATR).result, IFD_ICC_NOT_PRESENT);
  const Answer atr = PowerUp(kLun);
  EXPECT_EQ(atr.result, IFD_ERROR_POWER_ACTION);
  EXPECT_TRUE(atr.data.empty());
  // Still absent once the hold-off has passed: the reader's device name is
  // gone with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_NOT_PRESENT);
}

// A reader that never answers: no card, and a reset that fails.
TEST_F(IfdDriver, SilentReaderHasNoCard) {
  VirtualReaderProcess silent;
  ASSERT_TRUE(silent.Start(ZELVAR_VIRTUAL_READER_PATH, {"--silent"})) << silent.Log();
  const DWORD lun = LunOf(4);
  ASSERT_EQ(Create(lun, silent.DevicePath()), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(lun), IFD_ICC_NOT_PRESENT);
  // Held off: the next check does not wait for the reader again.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TheDriver().presence(lun), IFD_ICC_NOT_PRESENT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(PowerUp(lun).result, IFD_ERROR_POWER_ACTION);
  EXPECT_EQ(Transmit(lun, kReadBinary).result, IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(TheDriver().close(lun), IFD_SUCCESS);
}

// DEVICENAMEs that name nothing usable are refused; a serial device that does
// not exist yet is accepted (so pcscd keeps its other readers) and joins when
// it appears.
TEST_F(IfdDriver, DeviceNames) {
  for (const char* name : {"", "PCSC1", "PCSC@Some Reader", "usb:zzzz/0001", "usb:1a56/ffff",
                           "KR450@"}) {
    EXPECT_EQ(Create(LunOf(5), name), IFD_COMMUNICATION_ERROR) << name;
  }
  EXPECT_EQ(TheDriver().createByName(LunOf(5), nullptr), IFD_COMMUNICATION_ERROR);

  TempDirectory dir;
  const std::string later = (dir.Path() / "reader-later").string();
  ASSERT_EQ(Create(kLun, later), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_NOT_PRESENT);
  std::filesystem::create_symlink(reader_.DevicePath(), later);
  RESPONSECODE presence = IFD_ICC_NOT_PRESENT;
  for (int i = 0; i < 100 && presence != IFD_ICC_PRESENT; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    presence = TheDriver().presence(kLun);
  }
  EXPECT_EQ(presence, IFD_ICC_PRESENT);
  EXPECT_EQ(PowerUp(kLun).data, kAtr);

  // A second channel on the same Lun replaces the first (and the port the
  // first held is free for it).
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(kLun), IFD_ICC_PRESENT);
  EXPECT_EQ(Transmit(kLun, kSelect).data, kFciAndSw);
  EXPECT_EQ(TheDriver().close(kLun), IFD_SUCCESS);

  // TYPE@PATH: CT_OpenByPath with a type that selects the serial reader; a
  // HID path whose node does not exist has no card.
  const DWORD byPath = LunOf(8);
  ASSERT_EQ(Create(byPath, "zelvar:COM1@" + reader_.DevicePath()), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(byPath), IFD_ICC_PRESENT);
  EXPECT_EQ(Transmit(byPath, kSelect).data, kFciAndSw);
  ASSERT_EQ(Create(byPath, "zelvar:KR450@/dev/hidraw-none#vid_1a56&pid_ee01"), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(byPath), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(TheDriver().close(byPath), IFD_SUCCESS);
}

// A device that reports itself: the software card is present while its card
// file exists, and its removal is the card's removal.
TEST_F(IfdDriver, SoftCardPresenceFollowsItsFile) {
  TempDirectory dir;
  Bytes file(10656, 0x00);
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  file[1] = static_cast<UCHAR>(atr.size());
  std::copy(atr.begin(), atr.end(), file.begin() + 2);
  WriteBytes("Quendaris7", file);

  const DWORD lun = LunOf(6);
  ASSERT_EQ(Create(lun, "PALIMOR7"), IFD_SUCCESS);
  EXPECT_EQ(TheDriver().presence(lun), IFD_ICC_PRESENT);
  EXPECT_EQ(PowerUp(lun).data, atr);
  // It carries no commands, and that is no removal of the card.
  EXPECT_EQ(Transmit(lun, kReadBinary).result, IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(TheDriver().presence(lun), IFD_ICC_PRESENT);
  EXPECT_EQ(Capability(lun, TAG_IFD_ATR).data, atr);
  std::filesystem::remove("Quendaris7");
  EXPECT_EQ(TheDriver().presence(lun), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(TheDriver().close(lun), IFD_SUCCESS);
}

// pcscd's threads, one a reader, on two Luns at once, and a third thread
// polling both: every answer is the right one for its reader.
TEST_F(IfdDriver, TwoLunsFromTwoThreads) {
  VirtualReaderProcess second;
  ASSERT_TRUE(second.Start(ZELVAR_VIRTUAL_READER_PATH, {"--atr", "3B0211AA"})) << second.Log();
  const DWORD other = LunOf(7);
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  ASSERT_EQ(Create(other, second.DevicePath()), IFD_SUCCESS);
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  auto drive = [&](DWORD lun, const Bytes& atr) {
    for (int i = 0; i < 150; ++i) {
      if (PowerUp(lun).data != atr) ++wrong;
      if (Transmit(lun, kSelect).data != kFciAndSw) ++wrong;
    }
  };
  // pcscd's event threads check presence every 400 ms; far more often here.
  std::thread poller([&] {
    while (!done) {
      if (TheDriver().presence(kLun) != IFD_ICC_PRESENT) ++wrong;
      if (TheDriver().presence(other) != IFD_ICC_PRESENT) ++wrong;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread a(drive, kLun, kAtr);
  std::thread b(drive, other, Bytes{0x3B, 0x02, 0x11, 0xAA});
  a.join();
  b.join();
  done = true;
  poller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(TheDriver().close(other), IFD_SUCCESS);
}

// A silent reader holds only its own Lun: while one thread waits out its
// second, another reader's commands go through.
TEST_F(IfdDriver, SilentReaderDoesNotHoldUpAnother) {
  VirtualReaderProcess silent;
  ASSERT_TRUE(silent.Start(ZELVAR_VIRTUAL_READER_PATH, {"--silent"})) << silent.Log();
  const DWORD mute = LunOf(5);
  ASSERT_EQ(Create(kLun, reader_.DevicePath()), IFD_SUCCESS);
  ASSERT_EQ(Create(mute, silent.DevicePath()), IFD_SUCCESS);
  ASSERT_EQ(PowerUp(kLun).result, IFD_SUCCESS);
  std::atomic<bool> muteDone{false};
  std::thread waiting([&] {
    EXPECT_EQ(PowerUp(mute).result, IFD_ERROR_POWER_ACTION);
    muteDone = true;
  });
  // Well inside the silent reader's one-second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Transmit(kLun, kSelect).data, kFciAndSw);
  EXPECT_FALSE(muteDone) << "the answering reader waited for the silent one";
  waiting.join();
  EXPECT_EQ(TheDriver().close(mute), IFD_SUCCESS);
}

}  // namespace
}  // namespace zelvar::test

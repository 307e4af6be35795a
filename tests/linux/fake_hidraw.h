// A stand-in for the kernel's hidraw devices on a machine without USB: the
// sysfs files of each device written as plain files (and the symbolic links
// the kernel lays out), and the /dev/hidrawN nodes served by a small FUSE
// filesystem that this test process mounts and serves from a thread of its
// own.
//
// A node behaves as hidraw over USB does (I, O = input and output report
// length of the descriptor, with the ID byte):
//   write: accepted whole (2 to 16384 bytes), whatever it holds, with the
//          whole count reported. A leading 00 means "no report ID" and is
//          dropped, the rest going to the device as it is; any other first
//          byte goes along as the report ID. So a 00 written to a numbered
//          device leaves the device taking the next byte for its ID.
//   read:  one input report: [ID][I - 1 bytes] on a numbered device,
//          [I - 1 bytes] on an unnumbered one (hidraw leaves the ID out); a
//          read shorter than the report gets its head. With nothing queued
//          the read waits until a report comes or the device is unplugged
//          (then it fails with EIO), as hidraw's blocking read does.
// Behind a reader's node a simulated reader takes the output reports that
// carry its report ID (0 when it numbers none) and O - 1 data bytes, ignores
// any other, gathers the CommandBlock from them, answers it through the
// shared device model and queues the ResponseBlock as input reports, each of
// its own length: those of its report ID and input length, or of the answer
// report set apart from them. Reports of other lengths and IDs (another
// collection's, a key press) are queued as the test gives them; each read
// hands out one report whole, at its own length, as hidraw does. Behind a
// keyboard's node the output reports (LED states) are taken and never
// answered.
// Where it is not hidraw: one queue serves every open of a node, so each
// report goes to one read only, where hidraw gives each open file its own
// copy of every report; reports queued while the node is not open wait for
// the next open, where hidraw drops them; and the queue has no bound, where
// hidraw keeps at most 63 reports per open and drops what comes on top. No
// test reads one node through two opens at once.
#ifndef ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H
#define ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/device_model.h"
#include "platform/sim/sim_hid.h"

struct fuse_session;
struct fuse_req;

namespace zelvar::test {

using Bytes = std::vector<std::uint8_t>;

class FakeHidrawNode {
 public:
  enum class Kind { kReader, kKeyboard };

  // Report lengths with the ID byte; a report ID of 0 makes an unnumbered
  // device, any other value the ID of all its reports.
  FakeHidrawNode(std::uint16_t inputLength, std::uint16_t outputLength, std::uint8_t reportId = 0,
                 Kind kind = Kind::kReader);

  sim::DeviceModel& Model() { return model_; }
  // Answers go out in input reports of this ID (0: unnumbered) and length
  // with the ID byte, not those given at construction.
  void SetAnswerReport(std::uint8_t reportId, std::uint16_t inputLength) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerId_ = reportId;
    answerLength_ = inputLength;
  }
  // The device sends the last report of an answer cut where the answer ends,
  // not padded to the report length.
  void SendShortReports(bool shortReports) { shortReports_ = shortReports; }
  // Queues one input report as hidraw hands it out; a waiting read gets it.
  void QueueInputReport(Bytes report);
  // Opens of the node fail with this errno value (0: they succeed).
  void RefuseOpens(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    openError_ = error;
  }
  // Runs on the serving thread inside each open, before it is answered.
  void OnOpen(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onOpen_ = std::move(hook);
  }
  // The device is gone: waiting and later reads fail with EIO, writes with
  // ENODEV.
  void Unplug();

  // Every write as it reached the node.
  std::vector<Bytes> OutputReports() const;
  std::size_t PendingInputReports() const;
  // Reads that found nothing queued and waited (or wait still).
  std::size_t ReadsThatWaited() const;
  std::size_t ReadsWaiting() const;

  // The node's side of open(), read() and write(), for the FUSE callbacks:
  // open and write answer 0 / the byte count or -errno; a read is answered
  // now or, when nothing is queued, once a report comes.
  int Open();
  void Read(fuse_req* request, std::size_t size);
  int Write(const std::uint8_t* buffer, std::size_t size);

 private:
  struct WaitingRead {
    fuse_req* request;
    std::size_t size;
  };
  // Answers waiting reads from the queue; the mutex is held.
  void ServeWaiting();

  const std::uint16_t outputLength_;
  const std::uint8_t reportId_;
  const Kind kind_;
  std::uint8_t answerId_;
  std::uint16_t answerLength_;
  bool shortReports_ = false;
  int openError_ = 0;
  std::function<void()> onOpen_;
  sim::DeviceModel model_;

  mutable std::mutex mutex_;  // the FUSE thread and the test meet here
  sim::CommandBlockAssembler assembler_;
  std::deque<Bytes> input_;
  std::deque<WaitingRead> waiting_;
  std::vector<Bytes> outputs_;
  std::size_t waitedReads_ = 0;
  bool unplugged_ = false;
};

// A folder of hidraw nodes served by FUSE. The nodes must outlive the mount.
class FakeDevFolder {
 public:
  FakeDevFolder() = default;
  ~FakeDevFolder() { Unmount(); }
  FakeDevFolder(const FakeDevFolder&) = delete;
  FakeDevFolder& operator=(const FakeDevFolder&) = delete;

  // Mounts the nodes (name, e.g. "hidraw0", to node) on the existing folder
  // `mountPoint` and starts serving them. False, with the reason in Reason(),
  // when FUSE cannot be mounted here (not root, no /dev/fuse, ...).
  bool Mount(const std::filesystem::path& mountPoint, std::map<std::string, FakeHidrawNode*> nodes);
  // Unmounts and ends the serving thread; nothing when not mounted. Reads
  // still waiting fail first, as at an unplug.
  void Unmount();
  const std::string& Reason() const { return reason_; }

  // For the FUSE callbacks.
  FakeHidrawNode* NodeNamed(const std::string& name, std::size_t* index);
  FakeHidrawNode* NodeAt(std::size_t index);

 private:
  static void Serve(fuse_session* session);

  std::vector<std::pair<std::string, FakeHidrawNode*>> nodes_;
  fuse_session* session_ = nullptr;
  std::thread server_;
  std::string reason_;
};

// One hidraw device in a sysfs tree, laid out as the kernel lays it out:
//   <sys>/devices/usb1/1-K/{idVendor,idProduct,bcdDevice}             the USB device
//   <sys>/devices/usb1/1-K/1-K:1.0/bInterface{Class,SubClass,Protocol}
//   <sys>/devices/usb1/1-K/1-K:1.0/0003:VVVV:PPPP.000K/{uevent,report_descriptor}
//   <sys>/devices/usb1/1-K/1-K:1.0/0003:VVVV:PPPP.000K/hidraw/hidrawN/{uevent,dev}
//   <sys>/devices/usb1/1-K/1-K:1.0/0003:VVVV:PPPP.000K/hidraw/hidrawN/device -> ../..
//   <sys>/class/hidraw/hidrawN -> ../../devices/usb1/1-K/.../hidraw/hidrawN
// with K = N + 1 and each device's subsystem link (bus/usb, bus/hid,
// class/hidraw); behind a hub the USB device is 1-K.1 inside the hub's 1-K.
// A device on another bus (Bluetooth, I2C: its HID_ID's bus is not 0003)
// hangs from a device of that bus instead,
//   <sys>/devices/platform/bus-BBBB-K/BBBB:VVVV:PPPP.000K/...
// and a uhid device (made by a program, whatever bus it claims) from
//   <sys>/devices/virtual/misc/uhid/BBBB:VVVV:PPPP.000K/...
struct SysfsHidraw {
  unsigned node;  // the N of hidrawN
  std::uint16_t vendorId;
  std::uint16_t productId;
  Bytes descriptor;
  std::string bcdDevice = "0100";  // empty: no such file
  // The USB interface: class 03 with this subclass and protocol (01 01 a
  // boot keyboard, 01 02 a boot mouse).
  std::string interfaceSubClass = "00";
  std::string interfaceProtocol = "00";
  // Not 0: the USB device sits behind a hub of this vendor.
  std::uint16_t hubVendorId = 0;
  // The bus of HID_ID (0003 USB, 0005 Bluetooth, 0018 I2C), and whether the
  // device is a uhid one.
  std::uint16_t bus = 0x0003;
  bool uhid = false;
};
// Adds the device to the tree (a later device of the same node replaces it)
// and answers the hidraw device's path below the tree's root, as udev names
// it ("/devices/usb1/...").
std::string AddToSysfs(const std::filesystem::path& sysRoot, const SysfsHidraw& device);

// How many descriptors this process has open (for checks that a test left
// none behind).
std::size_t OpenDescriptors();

// A vendor report descriptor with unnumbered reports of these lengths (with
// the ID byte), or numbered with `reportId` when it is not 0.
Bytes VendorDescriptor(std::uint16_t inputLength, std::uint16_t outputLength,
                       std::uint8_t reportId = 0);
// The boot keyboard's descriptor: 8-byte input reports (modifiers, a
// reserved byte, six key codes) and one byte of LED states out, unnumbered.
Bytes BootKeyboardDescriptor();

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H

// A stand-in for the kernel's hidraw devices on a machine without USB: the
// sysfs files of each device written as plain files (and the symbolic links
// the kernel lays out), and the /dev/hidrawN nodes served by a small FUSE
// filesystem that this test process mounts and serves from a thread of its
// own.
//
// A node behaves as hidraw does (I, O = input and output report length of the
// descriptor, with the ID byte):
//   write: one output report [ID or 00][O - 1 bytes], taken whole or refused
//   read:  one input report: [ID][I - 1 bytes] on a numbered device,
//          [I - 1 bytes] on an unnumbered one (hidraw leaves the ID out);
//          a read shorter than the report gets its head
// Behind the node a simulated reader gathers the CommandBlock from the output
// reports, answers it through the shared device model and queues the
// ResponseBlock as input reports. A read with nothing queued fails at once
// (EAGAIN) and is counted, where a real node would wait for ever.
#ifndef ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H
#define ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/device_model.h"
#include "platform/sim/sim_hid.h"

struct fuse_session;

namespace zelvar::test {

using Bytes = std::vector<std::uint8_t>;

class FakeHidrawNode {
 public:
  // Report lengths with the ID byte; a report ID of 0 makes an unnumbered
  // device, any other value the ID of all its input reports.
  FakeHidrawNode(std::uint16_t inputLength, std::uint16_t outputLength, std::uint8_t reportId = 0);

  sim::DeviceModel& Model() { return model_; }
  // The device sends the last report of an answer cut where the answer ends,
  // not padded to the report length.
  void SendShortReports(bool shortReports) { shortReports_ = shortReports; }
  // Queues one input report as hidraw hands it out.
  void QueueInputReport(Bytes report);

  std::vector<Bytes> OutputReports() const;
  std::size_t PendingInputReports() const;
  std::size_t ReadsWithNothingPending() const;

  // The node's side of read() and write(): the byte count, or -errno.
  int Read(std::uint8_t* buffer, std::size_t size);
  int Write(const std::uint8_t* buffer, std::size_t size);

 private:
  const std::uint16_t inputLength_;
  const std::uint16_t outputLength_;
  const std::uint8_t reportId_;
  bool shortReports_ = false;
  sim::DeviceModel model_;

  mutable std::mutex mutex_;  // the FUSE thread and the test meet here
  sim::CommandBlockAssembler assembler_;
  std::deque<Bytes> input_;
  std::vector<Bytes> outputs_;
  std::size_t emptyReads_ = 0;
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
  // Unmounts and ends the serving thread; nothing when not mounted.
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
//   <sys>/devices/usb1/1-K/bcdDevice
//   <sys>/devices/usb1/1-K/1-K:1.0/0003:VVVV:PPPP.000K/{uevent,report_descriptor}
//   <sys>/devices/usb1/1-K/1-K:1.0/0003:VVVV:PPPP.000K/hidraw/hidrawN/device -> ../..
//   <sys>/class/hidraw/hidrawN -> ../../devices/usb1/1-K/.../hidraw/hidrawN
struct SysfsHidraw {
  unsigned node;  // the N of hidrawN
  std::uint16_t vendorId;
  std::uint16_t productId;
  Bytes descriptor;
  std::string bcdDevice = "0100";  // empty: no such file
};
// Adds the device to the tree; a later device of the same node replaces it.
void AddToSysfs(const std::filesystem::path& sysRoot, const SysfsHidraw& device);

// A vendor report descriptor with unnumbered reports of these lengths (with
// the ID byte), or numbered with `reportId` when it is not 0.
Bytes VendorDescriptor(std::uint16_t inputLength, std::uint16_t outputLength,
                       std::uint8_t reportId = 0);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_LINUX_FAKE_HIDRAW_H

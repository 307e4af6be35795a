#define FUSE_USE_VERSION 35
#include "linux/fake_hidraw.h"

#include <dirent.h>
#include <errno.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zelvar::test {
namespace {

// The root is inode 1, so node index 0 is inode 2, index 1 is inode 3, and so on.
constexpr fuse_ino_t kFirstNodeInode = FUSE_ROOT_ID + 1;

// The user data is the `this` that Mount gives to fuse_session_new, so the folder object must stay
// at its address while the session lives.
FakeDevFolder& FolderOf(fuse_req_t request) {
  return *static_cast<FakeDevFolder*>(fuse_req_userdata(request));
}

// Serves the root and the nodes alike and doesn't check that the inode exists; Lookup and GetAttr
// do that first.
struct stat Attributes(fuse_ino_t inode) {
  struct stat attributes {};
  attributes.st_ino = inode;
  attributes.st_uid = ::getuid();
  attributes.st_gid = ::getgid();
  if (inode == FUSE_ROOT_ID) {
    attributes.st_mode = S_IFDIR | 0755;
    attributes.st_nlink = 2;
  } else {
    // A regular file, since opening a character device would go to the kernel driver for its
    // number and never reach this filesystem. Its size stays 0, which does not stop reads because
    // Open sets direct_io.
    attributes.st_mode = S_IFREG | 0660;
    attributes.st_nlink = 1;
  }
  return attributes;
}

// Null for the root and for an index past the last node: with two nodes, inodes 2 and 3 give
// indexes 0 and 1, and inode 4 gives null.
FakeHidrawNode* NodeOf(fuse_req_t request, fuse_ino_t inode) {
  return inode < kFirstNodeInode ? nullptr
                                 : FolderOf(request).NodeAt(inode - kFirstNodeInode);
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  std::size_t index = 0;
  if (parent != FUSE_ROOT_ID || FolderOf(request).NodeNamed(name, &index) == nullptr) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  // Zeroed, so both cache timeouts are 0 and the kernel asks again at the next lookup instead of
  // trusting an old answer.
  fuse_entry_param entry{};
  entry.ino = kFirstNodeInode + index;
  entry.attr = Attributes(entry.ino);
  fuse_reply_entry(request, &entry);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID && NodeOf(request, inode) == nullptr) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  const struct stat attributes = Attributes(inode);
  fuse_reply_attr(request, &attributes, 0.0);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  FakeHidrawNode* node = NodeOf(request, inode);
  if (node == nullptr) {
    fuse_reply_err(request, inode == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  // The node returns a negative errno, while fuse_reply_err wants it positive.
  if (const int refused = node->Open(); refused < 0) {
    fuse_reply_err(request, -refused);
    return;
  }
  // Every read() and write() reaches the node as one call: no page cache.
  file->direct_io = 1;
  // Read and Write ignore the offset, as reports come in order and have no position, so seeking is
  // turned off.
  file->nonseekable = 1;
  fuse_reply_open(request, file);
}

void Read(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t, fuse_file_info*) {
  FakeHidrawNode* node = NodeOf(request, inode);
  if (node == nullptr) {
    fuse_reply_err(request, ENOENT);
  } else {
    // The request now belongs to the node, which must answer it exactly once, from ServeWaiting,
    // Unplug or its own Read. Waiting here would block the only serving thread, and with it the
    // write that brings the answer.
    node->Read(request, size);  // answered now or when a report comes
  }
}

void Write(fuse_req_t request, fuse_ino_t inode, const char* data, std::size_t size, off_t,
           fuse_file_info*) {
  FakeHidrawNode* node = NodeOf(request, inode);
  const int n = node == nullptr ? -ENOENT
                                : node->Write(reinterpret_cast<const std::uint8_t*>(data), size);
  if (n < 0) {
    fuse_reply_err(request, -n);
  } else {
    fuse_reply_write(request, static_cast<std::size_t>(n));
  }
}

// Upper case, padded to four digits: 0x1AB gives "01AB". The mask keeps the text within the
// buffer.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces what the file held, so a device can be added again over an old tree. The folder must
// exist already, as the stream creates none.
void WriteFile(const std::filesystem::path& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

// ---- FakeHidrawNode ------------------------------------------------------------------

FakeHidrawNode::FakeHidrawNode(std::uint16_t inputLength, std::uint16_t outputLength,
                               std::uint8_t reportId, Kind kind)
    : outputLength_(outputLength),
      reportId_(reportId),
      kind_(kind),
      answerId_(reportId),
      answerLength_(inputLength) {}

// Runs on the caller's thread, and a read that is already waiting is answered from there before
// this returns.
void FakeHidrawNode::QueueInputReport(Bytes report) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_.push_back(std::move(report));
  ServeWaiting();
}

void FakeHidrawNode::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugged_ = true;
  // Each waiting request is answered once and then forgotten; later reads get EIO from Read, even
  // if reports are still queued.
  for (const WaitingRead& read : waiting_) fuse_reply_err(read.request, EIO);
  waiting_.clear();
}

std::vector<Bytes> FakeHidrawNode::OutputReports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

// Above zero only while no read waits, because ServeWaiting pairs the two queues until one is
// empty.
std::size_t FakeHidrawNode::PendingInputReports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_.size();
}

std::size_t FakeHidrawNode::ReadsThatWaited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitedReads_;
}

std::size_t FakeHidrawNode::ReadsWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

int FakeHidrawNode::Open() {
  // Set by the test's thread, used on the serving thread: taken under the lock
  // they meet at, and the hook run outside it.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused open returns before the hook is fetched, so the hook runs only for opens that
    // succeed.
    if (openError_ != 0) return -openError_;
    hook = onOpen_;
  }
  // Without the lock held, the hook may call this node's own methods, such as Unplug. It runs on
  // the serving thread, so no other request on the mount is served until it returns.
  if (hook) hook();
  return 0;
}

void FakeHidrawNode::Read(fuse_req* request, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) {
    fuse_reply_err(request, EIO);
    return;
  }
  // Counts reads that found no report queued, before this one joins the queue; the count never
  // goes down, unlike ReadsWaiting.
  if (input_.empty()) ++waitedReads_;
  waiting_.push_back(WaitingRead{request, size});
  ServeWaiting();
}

// The caller must hold mutex_, which is why this takes no lock. The oldest read gets the oldest
// report.
void FakeHidrawNode::ServeWaiting() {
  while (!waiting_.empty() && !input_.empty()) {
    const WaitingRead read = waiting_.front();
    waiting_.pop_front();
    const Bytes report = std::move(input_.front());
    input_.pop_front();
    // One read takes one report, as with hidraw: a read of 16 bytes against a 64-byte report gets
    // the first 16, and the other 48 are dropped, not kept for the next read.
    fuse_reply_buf(read.request, reinterpret_cast<const char*>(report.data()),
                   std::min(read.size, report.size()));
  }
}

int FakeHidrawNode::Write(const std::uint8_t* buffer, std::size_t size) {
  // hidraw refuses a report shorter than two bytes or longer than its buffer.
  constexpr std::size_t kMaxReport = 16384;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) return -ENODEV;
  if (size < 2 || size > kMaxReport) return -EINVAL;
  outputs_.emplace_back(buffer, buffer + size);
  if (kind_ == Kind::kKeyboard) return static_cast<int>(size);  // LED states, never answered

  // A leading 00 says "no report ID": the kernel drops it and the device
  // gets the rest; the count reported is the whole write's all the same.
  const std::uint8_t* wire = buffer;
  std::size_t n = size;
  if (wire[0] == 0x00) {
    ++wire;
    --n;
  }
  // The device takes only its own report: its ID (when it numbers them) and
  // O - 1 data bytes; anything else it drops.
  if (reportId_ != 0) {
    if (n == 0 || wire[0] != reportId_) return static_cast<int>(size);
    ++wire;
    --n;
  }
  if (n + 1 != outputLength_) return static_cast<int>(size);
  Bytes block;
  if (!assembler_.Add(wire, n, &block)) return static_cast<int>(size);
  const std::size_t payload = answerLength_ - 1u;
  for (Bytes piece : sim::CutIntoPayloads(model_.Answer(block), payload)) {
    if (!shortReports_) piece.resize(payload, 0xEE);
    if (answerId_ != 0) piece.insert(piece.begin(), answerId_);
    input_.push_back(std::move(piece));
  }
  ServeWaiting();
  return static_cast<int>(size);
}

// ---- FakeDevFolder -----------------------------------------------------------------------

FakeHidrawNode* FakeDevFolder::NodeNamed(const std::string& name, std::size_t* index) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].first == name) {
      *index = i;
      return nodes_[i].second;
    }
  }
  return nullptr;
}

FakeHidrawNode* FakeDevFolder::NodeAt(std::size_t index) {
  return index < nodes_.size() ? nodes_[index].second : nullptr;
}

// On failure it leaves the cause in reason_ and session_ null, so a later Unmount does nothing.
// The nodes are kept as raw pointers and must live until Unmount has run.
bool FakeDevFolder::Mount(const std::filesystem::path& mountPoint,
                          std::map<std::string, FakeHidrawNode*> nodes) {
  if (::geteuid() != 0) {
    reason_ = "mounting a FUSE filesystem here needs root";
    return false;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // Filled before the thread starts and not changed while it runs, so the callbacks read it
  // without a lock. The map sorts by name, so hidraw0, hidraw10 and hidraw2 become inodes 2, 3 and
  // 4.
  nodes_.assign(nodes.begin(), nodes.end());

  // There is no handler for listing the folder, so a node is reached only by its name.
  static fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    return ops;
  }();
  char program[] = "zelvar-fake-dev";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  session_ = fuse_session_new(&args, &operations, sizeof operations, this);
  fuse_opt_free_args(&args);  // the session may have added to them
  if (session_ == nullptr) {
    reason_ = "fuse_session_new failed";
    return false;
  }
  if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    reason_ = "fuse_session_mount failed on " + mountPoint.string();
    return false;
  }
  // The thread gets its own copy of the pointer and never touches the session_ member, which stays
  // with the thread that mounts and unmounts.
  server_ = std::thread([session = session_] { Serve(session); });
  return true;
}

// The serving loop looks up from the device every few milliseconds, so that
// it ends when told even while a node is still open (a test that failed
// half-way): a loop blocked in its read would keep the connection, and with
// it the mount, alive for ever.
void FakeDevFolder::Serve(fuse_session* session) {
  // Starts empty: the first receive allocates the buffer, later ones reuse it, and the free after
  // the loop releases it.
  fuse_buf request{};
  while (fuse_session_exited(session) == 0) {
    pollfd wait{fuse_session_fd(session), POLLIN, 0};
    // The 10 ms timeout bounds how long Unmount waits in its join when the mount is idle.
    const int ready = ::poll(&wait, 1, 10);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    const int n = fuse_session_receive_buf(session, &request);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;  // the connection ended
    fuse_session_process_buf(session, &request);
  }
  std::free(request.mem);
}

void FakeDevFolder::Unmount() {
  if (session_ == nullptr) return;
  fuse_session_exit(session_);
  if (server_.joinable()) server_.join();
  // Done after the join, so no new read can slip in, and before the session is destroyed, because
  // the replies still need it. The nodes come out of Unmount unplugged.
  for (const auto& named : nodes_) named.second->Unplug();  // no read is left waiting
  // Closing the device ends the connection (a node left open then fails
  // every call); the mount is then detached.
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}

// ---- The sysfs tree ---------------------------------------------------------------------

std::string AddToSysfs(const std::filesystem::path& sysRoot, const SysfsHidraw& device) {
  namespace fs = std::filesystem;
  const std::string node = "hidraw" + std::to_string(device.node);
  const bool onUsb = device.bus == 0x0003 && !device.uhid;
  const std::string hubPort = "1-" + std::to_string(device.node + 1);
  const std::string port = device.hubVendorId != 0 ? hubPort + ".1" : hubPort;
  const fs::path hub = sysRoot / "devices" / "usb1" / hubPort;
  const fs::path usb = device.hubVendorId != 0 ? hub / port : hub;
  const std::string hidName = Hex4(device.bus) + ":" + Hex4(device.vendorId) + ":" +
                              Hex4(device.productId) + "." + Hex4(device.node + 1);
  const fs::path interface = usb / (port + ":1.0");
  fs::path parent = interface;
  if (device.uhid) {
    parent = sysRoot / "devices" / "virtual" / "misc" / "uhid";
  } else if (!onUsb) {
    parent = sysRoot / "devices" / "platform" /
             ("bus-" + Lower(Hex4(device.bus)) + "-" + std::to_string(device.node + 1));
  }
  const fs::path hid = parent / hidName;
  const fs::path hidraw = hid / "hidraw" / node;
  const fs::path link = sysRoot / "class" / "hidraw" / node;
  std::error_code ignored;
  if (fs::is_symlink(link)) {
    // The device of that node goes: its USB device when it hangs from a USB
    // interface (named port:config.interface), else its HID device.
    const fs::path old = fs::canonical(link).parent_path().parent_path();
    const bool oldOnUsb = old.parent_path().filename().string().find(':') != std::string::npos;
    fs::remove_all(oldOnUsb ? old.parent_path().parent_path() : old, ignored);
    fs::remove(link, ignored);
  }
  fs::create_directories(hidraw);
  for (const char* folder : {"class/hidraw", "class/misc", "bus/usb", "bus/hid", "bus/platform"}) {
    fs::create_directories(sysRoot / folder);
  }
  fs::create_directory_symlink("../..", hidraw / "device");
  fs::create_directory_symlink(fs::relative(hidraw, link.parent_path()), link);
  // Each device's subsystem link, relative so that the tree may be mounted
  // elsewhere (on /sys, for udev).
  const auto subsystem = [&](const fs::path& at, const char* of) {
    if (!fs::is_symlink(at / "subsystem")) {
      fs::create_directory_symlink(fs::relative(sysRoot / of, at), at / "subsystem");
    }
  };

  // A folder is a device (for udev) when it holds a uevent file.
  const std::string product = Lower(Hex4(device.vendorId)) + "/" +
                              Lower(Hex4(device.productId)) + "/100";
  if (onUsb) {
    if (device.hubVendorId != 0) {
      WriteFile(hub / "uevent", "DEVTYPE=usb_device\nPRODUCT=" + Lower(Hex4(device.hubVendorId)) +
                                    "/101/100\nTYPE=9/0/1\n");
      WriteFile(hub / "idVendor", Lower(Hex4(device.hubVendorId)) + "\n");
      WriteFile(hub / "idProduct", "0101\n");
      WriteFile(hub / "bDeviceClass", "09\n");
      subsystem(hub, "bus/usb");
    }
    WriteFile(usb / "uevent", "DEVTYPE=usb_device\nPRODUCT=" + product + "\nTYPE=0/0/0\n");
    WriteFile(usb / "idVendor", Lower(Hex4(device.vendorId)) + "\n");
    WriteFile(usb / "idProduct", Lower(Hex4(device.productId)) + "\n");
    if (!device.bcdDevice.empty()) WriteFile(usb / "bcdDevice", device.bcdDevice + "\n");
    subsystem(usb, "bus/usb");
    WriteFile(interface / "uevent", "DEVTYPE=usb_interface\nDRIVER=usbhid\nPRODUCT=" + product +
                                        "\nINTERFACE=3/" + device.interfaceSubClass + "/" +
                                        device.interfaceProtocol + "\n");
    WriteFile(interface / "bInterfaceClass", "03\n");
    WriteFile(interface / "bInterfaceSubClass", device.interfaceSubClass + "\n");
    WriteFile(interface / "bInterfaceProtocol", device.interfaceProtocol + "\n");
    subsystem(interface, "bus/usb");
  } else {
    WriteFile(parent / "uevent", device.uhid ? "MAJOR=10\nMINOR=239\nDEVNAME=uhid\n" : "");
    subsystem(parent, device.uhid ? "class/misc" : "bus/platform");
  }

  char id[64];
  std::snprintf(id, sizeof id, "HID_ID=%04X:%08X:%08X\n", static_cast<unsigned>(device.bus),
                static_cast<unsigned>(device.vendorId), static_cast<unsigned>(device.productId));
  WriteFile(hid / "uevent", std::string("DRIVER=hid-generic\n") + id +
                                "HID_NAME=Test Reader\nHID_PHYS=usb-0000:00:14.0-" +
                                std::to_string(device.node + 1) + "/input0\n");
  WriteFile(hid / "report_descriptor", std::string(device.descriptor.begin(), device.descriptor.end()));
  subsystem(hid, "bus/hid");
  const std::string minor = std::to_string(device.node);
  WriteFile(hidraw / "uevent", "MAJOR=243\nMINOR=" + minor + "\nDEVNAME=" + node + "\n");
  WriteFile(hidraw / "dev", "243:" + minor + "\n");
  subsystem(hidraw, "class/hidraw");
  return "/" + fs::relative(hidraw, sysRoot).string();
}

Bytes VendorDescriptor(std::uint16_t inputLength, std::uint16_t outputLength,
                       std::uint8_t reportId) {
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
  // The ID must stand before the input and output items, since it applies to those that follow it.
  // With an ID of 0 it is left out.
  if (reportId != 0) d.insert(d.end(), {0x85, reportId});
  const auto items = [&](std::uint16_t length, std::uint8_t main) {
    // A length below 2 has no room for data after the ID byte, so that direction gets no report at
    // all.
    if (length < 2) return;
    const unsigned count = length - 1u;
    // The count leaves out the ID byte and goes low byte first: a length of 65 gives 40 00, and
    // 301 gives 300, or 2C 01.
    d.insert(d.end(), {0x96, static_cast<std::uint8_t>(count & 0xFFu),
                       static_cast<std::uint8_t>(count >> 8), 0x09, 0x01, main, 0x02});
  };
  items(inputLength, 0x81);
  items(outputLength, 0x91);
  d.push_back(0xC0);
  return d;
}

Bytes BootKeyboardDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
          0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
          0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
          0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
          0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

// Counts the entries for "." and ".." and the descriptor opendir itself holds, so the number is
// three too high each time. Compare two calls to find a leak; 0 means the folder could not be
// opened.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++n;
    ::closedir(folder);
  }
  return n;
}

}  // namespace zelvar::test

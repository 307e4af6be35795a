// The POSIX backend: the platform seam on Linux and other POSIX systems.
//
// File handles are file descriptors, the tick count is the monotonic clock in
// milliseconds, buffered files are stdio streams. The HID library and the
// SetupAPI walk are served from hidraw (posix_hid.h); the PC/SC library is
// pcsc-lite's, loaded at run time (posix_pcsc.h). Serial ports are ttys
// named by their path (posix_serial.h). The token's kernel driver does not
// exist here: names in the Windows device namespace (\\.\...) open nothing,
// and device I/O control answers failure. The last error is an errno value,
// or ERROR_NO_MORE_ITEMS at the end of a walk, kept for each thread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/posix_hid.h"
#include "platform/posix/posix_pcsc.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/posix_serial.h"

namespace zelvar::platform {
namespace {

class PosixPlatform final : public PcscPlatform<posix::PcscLiteApi> {
 public:
  PosixPlatform(std::string sysRoot, std::string devRoot)
      : hid_(std::move(sysRoot), std::move(devRoot)) {}

  Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                     std::uint32_t creation, std::uint32_t /*flagsAndAttributes*/) override {
    if (name == nullptr || creation != kOpenExisting) {
      lastError_ = static_cast<std::uint32_t>(EINVAL);
      return kInvalidHandle;
    }
    // A Windows device name never reaches a file that happens to carry it.
    if (std::strncmp(name, "\\\\.\\", 4) == 0) {
      lastError_ = static_cast<std::uint32_t>(ENOENT);
      return kInvalidHandle;
    }
    if (hid_.IsDevicePath(name)) return hid_.Open(name, access, shareMode, &lastError_);
    int mode = O_RDONLY;
    if ((access & kGenericRead) != 0 && (access & kGenericWrite) != 0) {
      mode = O_RDWR;
    } else if ((access & kGenericWrite) != 0) {
      mode = O_WRONLY;
    }
    // Opened without blocking, so that a FIFO or a serial port without
    // carrier cannot hold the caller; blocking mode is restored for anything
    // but a tty, whose reads and writes must never outlast the serial
    // exchange's deadline (posix_serial.h). The share mode has no POSIX
    // counterpart; a tty is always held exclusively, as a Windows COM port is.
    int fd;
    do {
      fd = ::open(name, mode | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      lastError_ = static_cast<std::uint32_t>(errno);
      return kInvalidHandle;
    }
    if (fd == 0) {
      // 0 names no reader, so a descriptor 0 (standard input closed) is moved.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
      ::close(fd);
      if (moved < 0) {
        lastError_ = static_cast<std::uint32_t>(errno);
        return kInvalidHandle;
      }
      fd = moved;
    }
    if (const int error = posix::ClaimIfTty(fd); error != 0) {
      ::close(fd);
      lastError_ = static_cast<std::uint32_t>(error);
      return kInvalidHandle;
    }
    if (::isatty(fd) != 0) return static_cast<Handle>(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      lastError_ = static_cast<std::uint32_t>(errno);
      ::close(fd);
      return kInvalidHandle;
    }
    return static_cast<Handle>(fd);
  }

  bool ReadFile(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read) override {
    if (hid_.Owns(handle)) return hid_.Read(handle, buffer, toRead, read, &lastError_);
    int error = 0;
    if (posix::ReadNow(handle, buffer, toRead, read, &error)) return true;
    lastError_ = static_cast<std::uint32_t>(error);
    return false;
  }

  bool WriteFile(Handle handle, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override {
    if (hid_.Owns(handle)) return hid_.Write(handle, buffer, toWrite, written, &lastError_);
    int error = 0;
    if (posix::WriteWithin(handle, buffer, toWrite, written, &error)) return true;
    lastError_ = static_cast<std::uint32_t>(error);
    return false;
  }

  bool CloseHandle(Handle handle) override {
    hid_.Forget(handle);  // the descriptor is gone even when close reports an error
    posix::ReleaseIfTty(handle);
    if (::close(handle) != 0) {
      lastError_ = static_cast<std::uint32_t>(errno);
      return false;
    }
    return true;
  }

  std::uint32_t GetLastError() override { return lastError_; }

  bool GetCommState(Handle handle, CommState* state) override {
    return Succeeded(posix::GetCommState(handle, state));
  }
  bool BuildCommDCBA(const char* mode, CommState* state) override {
    return Succeeded(posix::BuildCommDcb(mode, state));
  }
  bool SetCommState(Handle handle, const CommState* state) override {
    return Succeeded(posix::SetCommState(handle, state));
  }
  bool ClearCommError(Handle handle, std::uint32_t* errors, CommStatus* status) override {
    return Succeeded(posix::ClearCommError(handle, errors, status));
  }

  void WaitCommInput(Handle handle, std::uint32_t timeoutMs) override {
    posix::WaitForInput(handle, timeoutMs);
  }

  std::uint32_t GetTickCount() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
  }

  void Sleep(std::uint32_t milliseconds) override {
    timespec left{static_cast<time_t>(milliseconds / 1000u),
                  static_cast<long>(milliseconds % 1000u) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  bool DeviceIoControl(Handle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override {
    return Unsupported();
  }

  // The HID library and the walk: hidraw, see posix_hid.h.
  Module LoadLibraryA(const char* name) override { return hid_.LoadLibrary(name, &lastError_); }
  ProcAddress GetProcAddress(Module module, const char* name) override {
    return hid_.GetProc(module, name, &lastError_);
  }
  bool FreeLibrary(Module module) override { return hid_.Free(module, &lastError_); }
  std::uint16_t HidInputReportLength(Handle device, std::uint8_t reportId) override {
    return hid_.InputReportLength(device, reportId);
  }

  void HidD_GetHidGuid(ProcAddress entry, Guid* guid) override { hid_.GetHidGuid(entry, guid); }
  bool HidD_GetAttributes(ProcAddress entry, Handle device, HidAttributes* attributes) override {
    return hid_.GetAttributes(entry, device, attributes, &lastError_);
  }
  bool HidD_GetPreparsedData(ProcAddress entry, Handle device, PreparsedData* data) override {
    return hid_.GetPreparsedData(entry, device, data, &lastError_);
  }
  std::int32_t HidP_GetCaps(ProcAddress entry, PreparsedData data, HidCaps* caps) override {
    return hid_.GetCaps(entry, data, caps);
  }
  bool HidD_FreePreparsedData(ProcAddress entry, PreparsedData data) override {
    return hid_.FreePreparsedData(entry, data, &lastError_);
  }

  DevInfoSet SetupDiGetClassDevsA(const Guid* interfaceClass, std::uint32_t flags) override {
    return hid_.ClassDevs(interfaceClass, flags, &lastError_);
  }
  bool SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid* interfaceClass, std::uint32_t index,
                                   DeviceInterfaceData* data) override {
    return hid_.EnumInterfaces(set, interfaceClass, index, data, &lastError_);
  }
  bool SetupDiGetDeviceInterfaceDetailA(DevInfoSet set, DeviceInterfaceData* data,
                                        DeviceInterfaceDetail* detail, std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    return hid_.InterfaceDetail(set, data, detail, detailSize, requiredSize, &lastError_);
  }
  bool SetupDiDestroyDeviceInfoList(DevInfoSet set) override {
    return hid_.DestroySet(set, &lastError_);
  }

  // A buffered stdio stream, opened for binary reading only. The descriptor
  // is opened without blocking, so that a FIFO or a device that happens to
  // carry the name cannot hold the caller until a writer appears; blocking
  // mode is restored before the stream is made.
  File* FileOpenForReading(const char* name) override {
    if (name == nullptr) return nullptr;
    int fd;
    do {
      fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return nullptr;
    }
    FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
      ::close(fd);
      return nullptr;
    }
    return reinterpret_cast<File*>(stream);
  }
  bool FileSeek(File* file, long offset, SeekOrigin origin) override {
    if (file == nullptr) return false;
    const int whence = origin == SeekOrigin::kBegin ? SEEK_SET
                       : origin == SeekOrigin::kEnd ? SEEK_END
                                                    : SEEK_CUR;
    return ::fseek(Stream(file), offset, whence) == 0;
  }
  long FileTell(File* file) override { return file != nullptr ? ::ftell(Stream(file)) : -1L; }
  std::size_t FileRead(File* file, void* buffer, std::size_t size) override {
    if (file == nullptr || buffer == nullptr) return 0;
    return ::fread(buffer, 1, size, Stream(file));
  }
  void FileClose(File* file) override {
    if (file != nullptr) ::fclose(Stream(file));
  }
  // stat asks for no right on the file itself (only the search right on the
  // directories of its path), so a file that cannot be read still exists.
  bool FileExists(const char* name) override {
    struct stat info {};
    return name != nullptr && ::stat(name, &info) == 0;
  }

 private:
  static FILE* Stream(File* file) { return reinterpret_cast<FILE*>(file); }
  // 0 is success; anything else is the errno value of the failure.
  bool Succeeded(int error) {
    if (error == 0) return true;
    lastError_ = static_cast<std::uint32_t>(error);
    return false;
  }
  bool Unsupported() {
    lastError_ = static_cast<std::uint32_t>(ENOSYS);
    return false;
  }

  HidrawDevices hid_;
  // The last error belongs to the calling thread, as the system's does: each
  // thread reads what its own last failing call left. One for every backend
  // object of the process.
  static thread_local std::uint32_t lastError_;
};

thread_local std::uint32_t PosixPlatform::lastError_ = 0;

}  // namespace

std::unique_ptr<Platform> MakePosixPlatform(std::string sysRoot, std::string devRoot) {
  return std::make_unique<PosixPlatform>(std::move(sysRoot), std::move(devRoot));
}

Platform& Native() {
  static PosixPlatform backend("/sys", "/dev");
  return backend;
}

}  // namespace zelvar::platform

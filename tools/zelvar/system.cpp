#include "system.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zelvar_reader.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace zelvar::cli {

#ifdef _WIN32

namespace {

// Takes a name with the device prefix, or COM or com followed by digits only: "COM12" passes,
// "Com3" and "COM1:" do not. The length test is needed because all_of is true for an empty range,
// which would let a bare "COM" through.
bool IsPortName(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0) return true;
  if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) {
    return false;
  }
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

DeviceProbe ProbeDevice(const std::string& name, bool wantSerial, std::string& systemError) {
  // A path without attributes is not reported here; it goes on to CreateFileA, whose error code
  // tells a missing path from other failures.
  if (!IsPortName(name)) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DeviceProbe::kFolder : DeviceProbe::kFile;
    }
  }
  // Share mode 0 asks for sole use, so the open fails while another program holds the port;
  // OPEN_EXISTING keeps the probe from creating a file.
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
      return DeviceProbe::kMissing;
    }
    // A port that another program has open answers "access denied".
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return DeviceProbe::kBusy;
    systemError = "system error " + std::to_string(error);
    return DeviceProbe::kUnknown;
  }
  DeviceProbe result = DeviceProbe::kOpens;
  // GetCommState succeeds only on a communications device, so its failure is the test; the
  // settings it reads are dropped.
  if (wantSerial) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(handle, &settings)) result = DeviceProbe::kNotSerial;
  }
  CloseHandle(handle);
  return result;
}

namespace {

// The serial ports that the registry lists (HARDWARE\\DEVICEMAP\\SERIALCOMM:
// one value a port, its data the port's name): the ports of the drivers that
// register there, and the ones a Wine prefix maps, which QueryDosDevice may
// not name.
std::vector<std::string> RegistryPorts() {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return ports;
  }
  for (DWORD index = 0;; ++index) {
    char value[256];
    DWORD valueLength = sizeof value;
    BYTE data[256];
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    const LONG result = RegEnumValueA(key, index, value, &valueLength, nullptr, &type, data, &dataLength);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataLength] = '\0';
    const std::string port(reinterpret_cast<const char*>(data));
    if (IsPortName(port)) ports.push_back(port);
  }
  RegCloseKey(key);
  return ports;
}

// "COM5", "com5" and "\\\\.\\COM5" as one name: "COM5".
std::string PortKey(const std::string& name) {
  std::string key = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
  for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return key;
}

}  // namespace

int DeviceNameExists(const std::string& name) {
  if (IsPortName(name)) {
    const std::string device = PortKey(name);
    char target[1024];
    if (QueryDosDeviceA(device.c_str(), target, sizeof target) != 0) return 1;
    const DWORD failure = GetLastError();
    for (const std::string& port : RegistryPorts()) {
      if (PortKey(port) == device) return 1;
    }
    // Neither lists it (a port that a Wine prefix maps by its dosdevices
    // link): an open that asks no access, only whether the name leads
    // anywhere. A port that another program holds answers "access denied".
    HANDLE handle = CreateFileA(("\\\\.\\" + device).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return 1;
    }
    const DWORD opened = GetLastError();
    if (opened == ERROR_ACCESS_DENIED || opened == ERROR_SHARING_VIOLATION) return 1;
    return failure == ERROR_FILE_NOT_FOUND &&
                   (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND)
               ? 0
               : -1;
  }
  return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : -1;
}

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  // Every port once: the registry's, and those QueryDosDevice names.
  auto add = [&ports](const std::string& name) {
    const std::string key = PortKey(name);
    const std::string shown = key.size() > 4 ? "\\\\.\\" + key : key;
    if (std::find(ports.begin(), ports.end(), shown) == ports.end()) ports.push_back(shown);
  };
  for (const std::string& port : RegistryPorts()) add(port);
  std::vector<char> names(65536);
  DWORD length = 0;
  // The list of every device name grows with the system; up to 16 MB is asked for.
  for (;;) {
    length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (length != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20)) break;
    names.resize(names.size() * 2);
  }
  for (std::size_t at = 0; at < length && names[at] != '\0';) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (IsPortName(name)) add(name);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
int ProcessId() { return _getpid(); }

std::string LibraryFile() {
  // The DLL by name: CT_open's address in this program is its import thunk.
  HMODULE module = GetModuleHandleA("ZelvarReader.dll");
  if (module == nullptr) return "";
  char file[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, file, sizeof file);
  // A length equal to the buffer size means the path was cut, so "" is returned and not a partial
  // path.
  return length == 0 || length >= sizeof file ? std::string() : std::string(file, length);
}

#else

// stat comes first so that folders and plain files are sorted out without being opened; it follows
// symbolic links, so a link to a device is judged by its target.
DeviceProbe ProbeDevice(const std::string& name, bool wantSerial, std::string& systemError) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DeviceProbe::kMissing;
    if (errno == EACCES) return DeviceProbe::kNoAccess;
    systemError = std::strerror(errno);
    return DeviceProbe::kUnknown;
  }
  if (S_ISDIR(info.st_mode)) return DeviceProbe::kFolder;
  if (S_ISREG(info.st_mode)) return DeviceProbe::kFile;
  // O_NOCTTY keeps the tty from becoming the controlling terminal of this process, and O_NONBLOCK
  // keeps the open from waiting for a carrier signal.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return DeviceProbe::kNoAccess;
    if (errno == EBUSY) return DeviceProbe::kBusy;  // a tty in exclusive mode
    // The node was there for stat, but it can vanish before the open or have no device behind it;
    // both count as missing.
    if (errno == ENXIO || errno == ENODEV || errno == ENOENT) return DeviceProbe::kMissing;
    systemError = std::strerror(errno);
    return DeviceProbe::kUnknown;
  }
  DeviceProbe result = DeviceProbe::kOpens;
  if (wantSerial && ::isatty(fd) == 0) {
    result = DeviceProbe::kNotSerial;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The library holds what it opens under this lock.
    result = errno == EWOULDBLOCK ? DeviceProbe::kBusy : DeviceProbe::kOpens;
  }
  ::close(fd);  // drops the lock too
  return result;
}

// stat needs no rights on the node itself, only on the folders leading to it; if those refuse, the
// answer is -1.
int DeviceNameExists(const std::string& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  std::error_code error;
  // With the error code argument, a folder that cannot be opened gives an empty loop and not an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty", error)) {
    const std::string name = entry.path().filename().string();
    // A tty with a device behind it; the legacy 8250 ports that every PC
    // kernel makes say type 0 (no UART there).
    if (!std::filesystem::exists(entry.path() / "device", error)) continue;
    std::ifstream type(entry.path() / "type");
    int uart = -1;
    // Only a number that was read and is 0 drops the port; one without a readable `type` file is
    // kept.
    if (type >> uart && uart == 0) continue;
    if (std::filesystem::exists("/dev/" + name, error)) ports.push_back("/dev/" + name);
  }
  // Directory order is unspecified, so sorting gives a stable list; it goes by text, which puts
  // ttyUSB10 before ttyUSB2.
  std::sort(ports.begin(), ports.end());
  return ports;
}

bool StandardInputIsTerminal() { return ::isatty(0) != 0; }
int ProcessId() { return static_cast<int>(::getpid()); }

std::string LibraryFile() {
  Dl_info info{};
  // dladdr returns 0 on failure, unlike stat; on success it names the loaded object that contains
  // the address of CT_open.
  if (::dladdr(reinterpret_cast<void*>(&CT_open), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code error;
  const auto path = std::filesystem::canonical(info.dli_fname, error);
  // canonical resolves symbolic links to the real file; if it fails, the name the loader used is
  // returned.
  return error ? std::string(info.dli_fname) : path.string();
}

#endif

// `milliseconds` must not be negative: as a DWORD, -1 is the value that Sleep takes as an endless
// wait.
void SleepMilliseconds(int milliseconds) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(milliseconds));
#else
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
#endif
}

}  // namespace zelvar::cli

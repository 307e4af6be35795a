// What the tool asks of the system itself, beside the library: a look at a
// device node after the library could not open it, the serial ports there
// are, whether standard input is a terminal, a pause. POSIX and Windows forms.
#ifndef ZELVAR_TOOLS_ZELVAR_SYSTEM_H
#define ZELVAR_TOOLS_ZELVAR_SYSTEM_H

#include <string>
#include <vector>

namespace zelvar::cli {

// What the tool's own open of a device name shows.
enum class DeviceProbe {
  kMissing,     // no such path (or port)
  kNoAccess,    // permission denied
  kBusy,        // another program holds it
  kNotSerial,   // it opens, but it is no serial device (no tty)
  kFile,        // a plain file
  kFolder,      // a folder
  kOpens,       // it opens and is what was asked for
  kUnknown,     // another failure; `systemError` says which
};

// Opens `name` for reading and writing without waiting and closes it again;
// `wantSerial` asks that it be a serial device. `systemError` gets the
// system's error text for kUnknown.
DeviceProbe ProbeDevice(const std::string& name, bool wantSerial, std::string& systemError);

// Whether the name exists at all as the system sees it, without opening it:
// 1 it does, 0 it does not, -1 the tool cannot tell (a Windows port name).
int DeviceNameExists(const std::string& name);

// The serial ports the system has: on Linux the ttys with a device behind
// them (/sys/class/tty), on Windows the COM ports the system names.
std::vector<std::string> SerialPorts();

bool StandardInputIsTerminal();
int ProcessId();
void SleepMilliseconds(int milliseconds);

// The path of the loaded ZelvarReader library, or "" when unknown.
std::string LibraryFile();

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_SYSTEM_H

#include "diagnose.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reader_types.h"
#include "script.h"
#include "system.h"
#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

// How much of a file is read to tell whether it is a script.
constexpr std::size_t kScriptSniff = 65536;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// systemError appears only in the last return, which kUnknown reaches by leaving the switch.
std::string DescribeProbe(DeviceProbe probe, const std::string& name, const std::string& systemError) {
  switch (probe) {
    case DeviceProbe::kMissing:
#ifdef _WIN32
      return "no such port or path " + Quoted(name);
#else
      return "no such path " + Quoted(name);
#endif
    case DeviceProbe::kNoAccess:
      return "permission denied on " + Quoted(name) +
             " (a serial port usually needs the group dialout, a HID device the udev rule)";
    case DeviceProbe::kBusy:
      return Quoted(name) + " is busy: another program holds it open";
    case DeviceProbe::kNotSerial:
      return Quoted(name) + " is not a serial device";
    case DeviceProbe::kFile:
      // The content is read only after the probe has reported a plain file, so this step does not
      // read from a device.
      if (LooksLikeScript(name)) {
        return Quoted(name) + " is a script file, not a reader (the reader comes first: zelvar "
                              "script READER " + name + ")";
      }
      return Quoted(name) + " is a plain file, not a serial device";
    case DeviceProbe::kFolder:
      return Quoted(name) + " is a folder, not a serial device";
    case DeviceProbe::kOpens:
      return Quoted(name) + " opens, but the library could not set it up as a reader";
    case DeviceProbe::kUnknown:
      break;
  }
  return Quoted(name) + " cannot be opened (" + systemError + ")";
}

std::string DiagnoseDevice(const std::string& name, bool serial) {
  std::string systemError;
  const DeviceProbe probe = ProbeDevice(name, serial, systemError);
  return DescribeProbe(probe, name, systemError);
}

// A type whose devices the library counts: none there, an index past them,
// or one there that did not open.
std::string DiagnoseCounted(const std::string& type, const TypeInfo& info) {
  std::int32_t count = 0;
  const std::int32_t counted = EnumReaders(type.c_str(), &count);
  if (counted == ZR_E_DISCOVERY) return "discovery of the present devices failed";
  if (counted != ZR_OK) return "the library cannot count the " + std::string(info.key) + " devices";
  if (count == 0) {
    return "no " + std::string(info.key) + " device is present (see zelvar list)";
  }
  const char last = type.empty() ? '\0' : type.back();
  const int index = (last >= '0' && last <= '9') ? last - '0' : -1;
  const std::string present = std::to_string(count) + " " + (count == 1 ? "is" : "are") + " present";
  if (index == 0 || index > count) {
    return type + " picks device " + std::to_string(index) + " of " + info.key + ", but " +
           present + " (1 picks the first; see zelvar list)";
  }
  if (info.kind != TypeKind::kHid) {
    return "a " + std::string(info.key) + " reader is present but did not open: no card in it, " +
           "or another program holds it";
  }
  return "a " + std::string(info.key) + " device is present but did not open: another program " +
         "may hold it, access is denied (on Linux see packaging/linux/70-zelvar-hid.rules), or " +
         "it is the keyboard, keypad, mouse or pointer collection of a composite device, which " +
         "is listed but never opened (see zelvar list: the reader is another entry)";
}

// The card file's layout (the library's software card reads the same).
constexpr std::uintmax_t kCardFileSize = 10656;
constexpr std::size_t kMaxCardAtr = 100;
constexpr char kCardFilePrefix[] = "Quendaris";
constexpr std::size_t kSoftCardKeyLength = 7;  // PALIMOR

}  // namespace

std::string CaseHint(const std::string& type) {
  const TypeInfo* other = KeyInOtherCase(type);
  if (other == nullptr || DeviceNameExists(type) == 1) return "";
  return std::string("did you mean ") + other->key + type.substr(std::string(other->key).size()) +
         "? (type keys are case-sensitive)";
}

std::string CardFileName(const std::string& type, const std::optional<std::string>& path) {
  if (path) return kCardFilePrefix + *path;
  return kCardFilePrefix + (type.size() > kSoftCardKeyLength ? type.substr(kSoftCardKeyLength) : "");
}

CardFile CheckCardFile(const std::string& file, std::string& problem) {
  std::error_code failure;
  const auto status = std::filesystem::status(file, failure);
  if (!std::filesystem::exists(status)) return CardFile::kMissing;
  if (std::filesystem::is_directory(status)) {
    problem = file + " is a folder, not a card file";
    return CardFile::kInvalid;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    problem = file + " cannot be read (" + (errno != 0 ? std::strerror(errno) : "it does not open") + ")";
    return CardFile::kInvalid;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size != static_cast<std::streamoff>(kCardFileSize)) {
    problem = file + " is not a card file: " + std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
              ", a card file has " + std::to_string(kCardFileSize);
    return CardFile::kInvalid;
  }
  in.seekg(0);
  unsigned char length[2] = {};
  in.read(reinterpret_cast<char*>(length), sizeof length);
  const std::size_t atrLength = static_cast<std::size_t>(length[0]) * 256 + length[1];
  if (!in) {
    problem = file + " cannot be read";
    return CardFile::kInvalid;
  }
  if (atrLength == 0 || atrLength > kMaxCardAtr) {
    problem = file + " is not a card file: its answer to reset has length " +
              std::to_string(atrLength) + ", not 1 to " + std::to_string(kMaxCardAtr);
    return CardFile::kInvalid;
  }
  return CardFile::kValid;
}

bool LooksLikeScript(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string head(kScriptSniff, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream text(head);
  ScriptReader reader(text, true);
  ScriptLine line;
  std::string error;
  return reader.Next(line, error) == ScriptReader::kLine;
}

std::string DiagnoseOpenFailure(const std::string& type, const std::optional<std::string>& path) {
  const TypeInfo& info = TypeOf(type);
  const std::string hint = CaseHint(type);
  if (!hint.empty()) return Quoted(type) + " was taken as a serial port name: " + hint;
  switch (info.kind) {
    case TypeKind::kSerial:
      return DiagnoseDevice(path ? *path : type, true);
    case TypeKind::kHid:
      if (path) return DiagnoseDevice(path->substr(0, path->find('#')), false);
      return DiagnoseCounted(type, info);
    case TypeKind::kToken:
#ifdef _WIN32
      return "no such token, or its driver is not installed";
#else
      return "the token's driver exists on Windows only";
#endif
    case TypeKind::kOther:
      if (path) break;
      return DiagnoseCounted(type, info);
    case TypeKind::kSoftCard: {
      // The library opens a missing card file (its reset then says so) and
      // refuses one that it cannot read or that is no card file.
      std::string problem;
      if (CheckCardFile(CardFileName(type, path), problem) == CardFile::kInvalid) return problem;
      break;
    }
  }
  return "no such device, or it cannot be opened";
}

}  // namespace zelvar::cli

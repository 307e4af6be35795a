#include "device_paths.h"

#include <algorithm>

namespace zelvar::cli {
namespace {

// The room the library asks for at least, for each path.
constexpr std::uint32_t kPathRoom = 260;
constexpr int kRounds = 8;

}  // namespace

std::int32_t ListDevicePaths(EnumDeviceFunction enumerate, const std::string& type,
                             std::vector<std::string>& paths) {
  std::vector<char> buffer;
  std::int32_t count = 0;
  std::int32_t result = ZR_SW_BUFFER_TOO_SMALL;
  for (int round = 0; round < kRounds && result == ZR_SW_BUFFER_TOO_SMALL; ++round) {
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    count = 0;
    result = enumerate(type.c_str(), buffer.empty() ? nullptr : buffer.data(), &size, &count);
    if (result == ZR_SW_BUFFER_TOO_SMALL) {
      // At least one path's room more than before, so that a size below what
      // was offered cannot loop.
      buffer.assign(std::max<std::size_t>(size, buffer.size() + kPathRoom), '\0');
    }
  }
  if (result != ZR_OK) return result;
  // The paths lie back to back, each with its NUL; nothing past the buffer is read.
  std::vector<std::string> found;
  std::size_t at = 0;
  for (std::int32_t i = 0; i < count && at < buffer.size(); ++i) {
    const auto end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(), '\0');
    const auto stop = static_cast<std::size_t>(end - buffer.begin());
    found.emplace_back(buffer.data() + at, stop - at);
    at = stop + 1;
  }
  paths = std::move(found);
  return ZR_OK;
}

}  // namespace zelvar::cli

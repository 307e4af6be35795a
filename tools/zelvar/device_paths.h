// The device paths of a reader type, gathered through CT_EnumDeviceByType
// (or a function of its form): the size needed is asked for first, and the
// buffer grows for as long as the library answers that it is too small (a
// device may come between two calls).
#ifndef ZELVAR_TOOLS_ZELVAR_DEVICE_PATHS_H
#define ZELVAR_TOOLS_ZELVAR_DEVICE_PATHS_H

#include <cstdint>
#include <string>
#include <vector>

#include "zelvar_reader.h"

namespace zelvar::cli {

using EnumDeviceFunction = std::int32_t(ZR_CALL*)(const char* typeName, char* buf,
                                                  std::uint32_t* bufLen, std::int32_t* count);

// Returns the library's last result (0 on success, with the paths in
// `paths`). Gives up with 0x6301 after a few rounds of growth.
std::int32_t ListDevicePaths(EnumDeviceFunction enumerate, const std::string& type,
                             std::vector<std::string>& paths);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_DEVICE_PATHS_H

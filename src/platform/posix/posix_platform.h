// The POSIX backend as an object of its own, for tests that point it at a
// system tree of their making. Native() is the one made with "/sys" and "/dev".
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_PLATFORM_H
#define ZELVAR_PLATFORM_POSIX_POSIX_PLATFORM_H

#include <memory>
#include <string>

#include "platform/platform.h"

namespace zelvar::platform {

// A POSIX backend whose HID devices are the hidraw devices listed under
// <sysRoot>/class/hidraw and opened under <devRoot> (see posix_hid.h).
std::unique_ptr<Platform> MakePosixPlatform(std::string sysRoot, std::string devRoot);

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_POSIX_POSIX_PLATFORM_H

// The process-wide choice of backend.
#include "platform/platform.h"

namespace zelvar::platform {
namespace {
Platform* g_installed = nullptr;
}  // namespace

Platform& Active() { return g_installed != nullptr ? *g_installed : Native(); }

void Install(Platform* backend) { g_installed = backend; }

}  // namespace zelvar::platform

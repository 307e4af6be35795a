// The C++ runtime support that ZelvarReader.dll carries itself, compiled into
// the DLL only (cmake/ZelvarWindowsDll.cmake), so that the DLL needs none of
// the compiler's exception runtime.
//
// The library throws and catches nothing: failures are integer codes, and
// every allocation is a nothrow new whose null result is handled. The DLL is
// built without exceptions, but the compiler runtime's own nothrow new calls
// the throwing one inside a try block, and its pure-virtual handler ends in
// std::terminate; either brings the whole unwinder into the DLL. The unwinder
// registers the DLL's unwind tables at every load and creates a semaphore for
// that registry which nothing ever closes: one handle lost per load and
// unload. The allocation functions and the pure-virtual handler below replace
// the runtime's, and the unwinder stays out.
#include <cstddef>
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// Called only if a pure virtual function were called during a Reader's
// construction or destruction, which the library never does; the process ends
// at once, as with the runtime's own handler.
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }

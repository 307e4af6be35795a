# The shared part of the mingw-w64 toolchain files; ZELVAR_MINGW_ARCH (i686 or
# x86_64) names the target. Test programs run under Wine through the wrapper in
# scripts/test-windows.sh, which keeps the private Wine prefix and the time
# limits of every Windows test.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZELVAR_MINGW_ARCH})
set(prefix ${ZELVAR_MINGW_ARCH}-w64-mingw32)

# The compilers' thread model, ZELVAR_MINGW_THREADS:
# - posix (the default): its C++ runtime has std::mutex and std::thread, which
#   GoogleTest needs; the test programs and tools are built with it, its thread
#   library linked statically into each program like the rest of the runtime.
# - win32: no thread library at all. ZelvarReader.dll is always built with it
#   (cmake/ZelvarWindowsDll.cmake runs that build as a sub-build of a posix
#   tree): the posix model's thread library, linked into a DLL, allocates a TLS
#   slot, an event and a thread handle at every load and frees none at unload,
#   so a host that loads and unloads the DLL often runs out of TLS slots.
if(NOT DEFINED ZELVAR_MINGW_THREADS)
  set(ZELVAR_MINGW_THREADS posix)
endif()
# The checks that CMake compiles while it configures use the same compilers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVAR_MINGW_THREADS)
set(CMAKE_C_COMPILER ${prefix}-gcc-${ZELVAR_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${prefix}-g++-${ZELVAR_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${prefix}-windres)
set(ZELVAR_DLLTOOL ${prefix}-dlltool)
set(ZELVAR_OBJDUMP ${prefix}-objdump)
set(ZELVAR_OBJCOPY ${prefix}-objcopy)

set(CMAKE_FIND_ROOT_PATH /usr/${prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and the DLL carry the compiler's runtime (libgcc, libstdc++, and in
# the posix model winpthread) inside, so they need no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/test-windows.sh;run")

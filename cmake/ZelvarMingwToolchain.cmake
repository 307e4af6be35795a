# The shared part of the mingw-w64 toolchain files; ZELVAR_MINGW_ARCH (i686 or
# x86_64) names the target. Test programs run under Wine through the wrapper in
# scripts/test-windows.sh, which keeps the private Wine prefix and the time
# limits of every Windows test.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZELVAR_MINGW_ARCH})
set(prefix ${ZELVAR_MINGW_ARCH}-w64-mingw32)

# The posix thread model: its C++ runtime has std::mutex and std::thread,
# which GoogleTest needs; its thread library is linked statically like the
# rest of the compiler's runtime.
set(CMAKE_C_COMPILER ${prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${prefix}-windres)
set(ZELVAR_DLLTOOL ${prefix}-dlltool)
set(ZELVAR_OBJDUMP ${prefix}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and the DLL carry the compiler's runtime (libgcc, libstdc++,
# winpthread) inside, so they need no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/test-windows.sh;run")

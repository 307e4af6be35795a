# Cross build for 64-bit Windows with mingw-w64 (Debian package
# g++-mingw-w64-x86-64), from the same sources as the 32-bit DLL.
set(ZELVAR_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/ZelvarMingwToolchain.cmake)

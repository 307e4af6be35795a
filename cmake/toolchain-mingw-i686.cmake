# Cross build for 32-bit Windows with mingw-w64 (Debian package
# g++-mingw-w64-i686): the ZelvarReader.dll that applications load.
set(ZELVAR_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/ZelvarMingwToolchain.cmake)

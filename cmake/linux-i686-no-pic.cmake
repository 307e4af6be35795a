# Read after CMake's compiler rules in a cmake/toolchain-linux-i686.cmake tree:
# no -fPIC and no -fPIE, whatever a target's POSITION_INDEPENDENT_CODE says.
set(CMAKE_C_COMPILE_OPTIONS_PIC "")
set(CMAKE_C_COMPILE_OPTIONS_PIE "")
set(CMAKE_CXX_COMPILE_OPTIONS_PIC "")
set(CMAKE_CXX_COMPILE_OPTIONS_PIE "")

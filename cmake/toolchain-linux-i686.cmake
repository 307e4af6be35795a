# Native 32-bit x86 Linux build with the instructions of the 32-bit DLL
# (mingw-w64 i686 makes position-dependent code): g++ -m32 -fno-pic, linked
# -no-pie against the i386 libraries of the multiarch system (Debian packages
# g++-multilib and the :i386 development packages). scripts/bench-des.sh uses
# it to time the DES exports as the DLL runs them beside 32-bit OpenSSL.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -fno-pic")
set(CMAKE_CXX_FLAGS_INIT "-m32 -fno-pic")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -no-pie")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# CMake compiles the library's objects with -fPIC (they also make the shared
# library); here they are made position-dependent like the DLL's, so that the
# i686 code keeps every register (PIC on i686 holds one for the GOT). Only
# programs are built from such a tree, never the shared library.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/linux-i686-no-pic.cmake)

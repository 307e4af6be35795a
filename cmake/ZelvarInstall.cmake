# What `cmake --install` puts in place, and the package that `cpack` makes of
# it:
#
#   include/zelvar_reader.h
#   lib/libZelvarReader.so.1.0.0            (Linux) with the links .so.1 (the
#                                           soname) and .so
#   bin/ZelvarReader.dll                    (Windows) with, in lib/, the import
#   lib/libZelvarReader.dll.a, ZelvarReader.lib, ZelvarReader.def
#                                           libraries for MinGW and MSVC and the .def
#   bin/zelvar[.exe]                        the command-line tool
#   bin/zelvar-virtual-reader               (Linux) the virtual reader
#   share/man/man1/zelvar.1                 (Linux) the manual pages of the tool
#   share/man/man1/zelvar-virtual-reader.1  and of the virtual reader
#   share/bash-completion/completions/zelvar
#                                           (Linux) the tool's bash completion, installed
#                                           by tools/zelvar/
#   lib/cmake/ZelvarReader/                 find_package(ZelvarReader): ZelvarReader::ZelvarReader
#   lib/pkgconfig/ZelvarReader.pc           pkg-config --cflags --libs ZelvarReader
#   lib/pcsc/drivers/ifd-zelvar.bundle/     (Linux, with libpcsclite) the pcscd driver;
#   lib/pcsc/drivers/serial/, share/doc/ZelvarReader/reader.conf.d/
#                                           installed by tools/pcsc_driver/
#   README.txt                              (Windows) what the package holds
#
# Both the CMake package and the pkg-config file find the tree relative to
# themselves, so an installed tree may be moved (the pkg-config file names the
# prefix instead with ZELVAR_PKGCONFIG_RELOCATABLE=OFF, as the Debian packages
# are built).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/zelvar_reader.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  # The files that ship, as cmake/ZelvarWindowsDll.cmake makes them (the .def
  # with the decorated names, from which an import library can be made).
  install(FILES ${ZELVAR_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${ZELVAR_IMPORT_LIBRARY} ${ZELVAR_MSVC_IMPORT_LIBRARY} ${ZELVAR_DEF}
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  set(ZELVAR_CONFIG_LOCATION "\${_zelvar_prefix}/${CMAKE_INSTALL_BINDIR}/ZelvarReader.dll")
else()
  # The library file (libZelvarReader.so.1.0.0), the soname link (.so.1) that
  # programs load, and the bare link (.so) that linkers and loads by the bare
  # name take.
  install(TARGETS ZelvarReader LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(ZELVAR_CONFIG_LOCATION "\${_zelvar_prefix}/${CMAKE_INSTALL_LIBDIR}/libZelvarReader.so")
  set(ZELVAR_SONAME libZelvarReader.so.${PROJECT_VERSION_MAJOR})
endif()
foreach(tool zelvar zelvar-virtual-reader)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET zelvar AND NOT WIN32)
  set_target_properties(zelvar PROPERTIES INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(FILES ${PROJECT_SOURCE_DIR}/tools/zelvar/zelvar.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET zelvar-virtual-reader)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/virtual_reader/zelvar-virtual-reader.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvarReader)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The way up from each file's folder to the top of the tree.
file(RELATIVE_PATH ZELVAR_CONFIG_UP /top/${config_dir} /top)
file(RELATIVE_PATH ZELVAR_PKGCONFIG_UP /top/${pkgconfig_dir} /top)
string(REGEX REPLACE "/$" "" ZELVAR_CONFIG_UP "${ZELVAR_CONFIG_UP}")
string(REGEX REPLACE "/$" "" ZELVAR_PKGCONFIG_UP "${ZELVAR_PKGCONFIG_UP}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/ZelvarReaderConfig.cmake.in
               ${PROJECT_BINARY_DIR}/package/ZelvarReaderConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZelvarReaderConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ZelvarReaderConfig.cmake
              ${PROJECT_BINARY_DIR}/package/ZelvarReaderConfigVersion.cmake
        DESTINATION ${config_dir})
# The pkg-config file finds the tree relative to itself unless the tree is
# installed for good (distribution packages): then it names the prefix, so
# that pkg-config leaves out the system's own folders (-I/usr/include).
option(ZELVAR_PKGCONFIG_RELOCATABLE
  "ZelvarReader.pc finds the installed tree relative to itself (OFF: it names CMAKE_INSTALL_PREFIX)" ON)
if(ZELVAR_PKGCONFIG_RELOCATABLE)
  set(ZELVAR_PKGCONFIG_PREFIX "\${pcfiledir}/${ZELVAR_PKGCONFIG_UP}")
else()
  set(ZELVAR_PKGCONFIG_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/ZelvarReader.pc.in
               ${PROJECT_BINARY_DIR}/package/ZelvarReader.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ZelvarReader.pc
        DESTINATION ${pkgconfig_dir})

# cpack -G ZIP: the installed tree as one archive (the Windows package).
set(CPACK_PACKAGE_NAME ZelvarReader)
set(CPACK_PACKAGE_VENDOR ZelvarReader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_SYSTEM_NAME win${bits})
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

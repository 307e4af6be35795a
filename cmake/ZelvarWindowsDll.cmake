# The Windows form of the library: ZelvarReader.dll.
#
# - Exports exactly the eleven names, undecorated, through a module-definition
#   file. In the 32-bit DLL the functions are __stdcall, whose symbols carry an
#   @N suffix (the bytes of arguments); the .def lists the decorated names and
#   --kill-at strips the suffix from the export table.
# - The import library is made separately with dlltool from the decorated .def
#   (-k): callers compiled against the header's __stdcall declarations, with
#   MinGW or MSVC, refer to CT_open@4 and __imp__CT_open@4, and the import
#   library maps those onto the plain export CT_open.
# - The compiler's runtime is linked statically, so the DLL imports nothing but
#   KERNEL32, SETUPAPI and the C runtime of Windows.
# - It carries a VERSIONINFO resource.

# name and bytes of arguments (every argument is 4 bytes in a 32-bit process)
set(ZELVAR_WINDOWS_EXPORTS
  CT_open 4
  CT_OpenByPath 8
  CT_close 4
  CT_reset 4
  ICC_reset 12
  ICC_tsi_api 20
  GetReaderStatus 8
  EnumReaders 8
  CT_EnumDeviceByType 16
  DesEncrypt 12
  DesDecrypt 12)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZELVAR_STDCALL_SUFFIX ON)
else()
  set(ZELVAR_STDCALL_SUFFIX OFF)
endif()

set(link_def "LIBRARY ZelvarReader.dll\nEXPORTS\n")
set(plain_def "LIBRARY ZelvarReader.dll\nEXPORTS\n")
list(LENGTH ZELVAR_WINDOWS_EXPORTS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET ZELVAR_WINDOWS_EXPORTS ${i} name)
  list(GET ZELVAR_WINDOWS_EXPORTS ${j} bytes)
  if(ZELVAR_STDCALL_SUFFIX)
    string(APPEND link_def "  ${name}@${bytes}\n")
  else()
    string(APPEND link_def "  ${name}\n")
  endif()
  string(APPEND plain_def "  ${name}\n")
endforeach()
set(ZELVAR_LINK_DEF ${CMAKE_BINARY_DIR}/ZelvarReader-link.def)
set(ZELVAR_PLAIN_DEF ${CMAKE_BINARY_DIR}/ZelvarReader.def)
file(CONFIGURE OUTPUT ${ZELVAR_LINK_DEF} CONTENT "${link_def}")
file(CONFIGURE OUTPUT ${ZELVAR_PLAIN_DEF} CONTENT "${plain_def}")

# The version resource.
enable_language(RC)
set(ZELVAR_RC ${CMAKE_BINARY_DIR}/ZelvarReader.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZelvarReader.rc.in ${ZELVAR_RC} @ONLY)
target_sources(ZelvarReader PRIVATE ${ZELVAR_RC})

# The linker's own import library lacks the decorated names; it goes aside, and
# callers use the one made below.
set_target_properties(ZelvarReader PROPERTIES
  PREFIX ""
  OUTPUT_NAME ZelvarReader
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-import
  LINK_DEPENDS ${ZELVAR_LINK_DEF})
target_link_options(ZelvarReader PRIVATE
  ${ZELVAR_LINK_DEF}
  -static-libgcc -static-libstdc++
  "LINKER:--no-undefined")
if(ZELVAR_STDCALL_SUFFIX)
  target_link_options(ZelvarReader PRIVATE "LINKER:--kill-at")
endif()
target_link_libraries(ZelvarReader PRIVATE setupapi)
# The test programs link the library code statically and call the same system.
target_link_libraries(zelvar_core INTERFACE setupapi)

# The import library, next to the DLL: libZelvarReader.dll.a for MinGW and the
# same archive as ZelvarReader.lib for MSVC.
find_program(ZELVAR_DLLTOOL_PATH NAMES ${ZELVAR_DLLTOOL} dlltool REQUIRED)
set(ZELVAR_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/libZelvarReader.dll.a)
set(ZELVAR_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/ZelvarReader.lib)
set(dlltool_args -d ${ZELVAR_LINK_DEF} -D ZelvarReader.dll -l libZelvarReader.dll.a)
if(ZELVAR_STDCALL_SUFFIX)
  list(APPEND dlltool_args -k)
endif()
add_custom_command(TARGET ZelvarReader POST_BUILD
  COMMAND ${ZELVAR_DLLTOOL_PATH} ${dlltool_args}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZELVAR_IMPORT_LIBRARY} ${ZELVAR_MSVC_IMPORT_LIBRARY}
  BYPRODUCTS ${ZELVAR_IMPORT_LIBRARY} ${ZELVAR_MSVC_IMPORT_LIBRARY}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Import library for ZelvarReader.dll"
  VERBATIM)

# Links `target` with ZelvarReader.dll through the import library above.
function(zelvar_link_import_library target)
  add_dependencies(${target} ZelvarReader)
  target_link_libraries(${target} PRIVATE ${ZELVAR_IMPORT_LIBRARY})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

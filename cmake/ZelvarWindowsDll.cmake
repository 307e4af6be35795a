# The Windows form of the library: ZelvarReader.dll, the files that ship with
# it, and the helpers that tests use to reach them.
#
# What ships, in the top of the build tree (ZELVAR_DLL_OUTPUT_DIR):
# - ZelvarReader.dll: exactly the eleven names, undecorated, in its export
#   table. In the 32-bit DLL the functions are __stdcall, whose symbols carry
#   an @N suffix (the bytes of arguments); the .def lists the decorated names
#   and --kill-at strips the suffix from the export table. The compiler's
#   runtime is linked statically, so the DLL imports nothing but KERNEL32,
#   SETUPAPI and the C runtime of Windows. It carries a VERSIONINFO resource.
#   Except in Debug builds it is stripped, and its debug information is kept
#   beside it in ZelvarReader.dll.debug (named in its .gnu_debuglink section,
#   where gdb and winedbg find it).
# - ZelvarReader.def: what a caller links against. In the 32-bit DLL these are
#   the decorated names (CT_open@4 ...) that callers compiled against the
#   header's __stdcall declarations refer to, for callers that make their own
#   import library from it (`lib /def:ZelvarReader.def /machine:x86`). The DLL
#   is linked, and both import libraries are made, from this same file.
# - libZelvarReader.dll.a: the import library for MinGW (GNU dlltool -k).
# - ZelvarReader.lib: the import library for MSVC-style linkers (llvm-dlltool
#   -k). Its members carry the SAFESEH marking, which Visual Studio's link and
#   lld-link demand by default in 32-bit programs and which GNU dlltool's
#   archive members lack.
#
# The DLL is always built with the win32 thread model of mingw-w64, which has
# no thread library (see cmake/ZelvarMingwToolchain.cmake), and without the C++
# exception runtime (see src/exports/windows/dll_runtime.cpp): the library
# starts no threads and throws nothing, and neither runtime then does work at
# load that an unload would not undo. The test programs need the posix model for GoogleTest, so a tree
# of the posix model (the default) does not build the DLL from its own objects:
# it runs a win32-model build of this project as a sub-build (in dll/ of the
# tree, tests and benchmarks off) that writes the files above into the tree's
# top, and its test programs load and link that DLL, the one that ships. The
# posix tree's own ZelvarReader target is left out of its build.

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
  set(ZELVAR_LLVM_MACHINE i386)
else()
  set(ZELVAR_STDCALL_SUFFIX OFF)
  set(ZELVAR_LLVM_MACHINE i386:x86-64)
endif()

# zelvar_write_def(<file> <dll> <name> <bytes> ...): writes the module-definition
# file of the DLL <dll> with the functions <name> taking <bytes> bytes of
# arguments, decorated as __stdcall in 32-bit builds.
function(zelvar_write_def file dll)
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  set(entries ${ARGN})
  while(entries)
    list(POP_FRONT entries name bytes)
    if(ZELVAR_STDCALL_SUFFIX)
      string(APPEND def "  ${name}@${bytes}\n")
    else()
      string(APPEND def "  ${name}\n")
    endif()
  endwhile()
  file(CONFIGURE OUTPUT ${file} CONTENT "${def}")
endfunction()

# zelvar_msvc_import_library(<lib> <def>): a rule that makes the MSVC-style
# import library <lib> from the module-definition file <def> written above.
# -k maps the decorated names onto the plain exports.
find_program(ZELVAR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
function(zelvar_msvc_import_library lib def)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${ZELVAR_LLVM_DLLTOOL} -m ${ZELVAR_LLVM_MACHINE} -k -d ${def} -l ${lib}
    DEPENDS ${def}
    COMMENT "MSVC-style import library ${lib}"
    VERBATIM)
endfunction()

# The test programs link the library code statically and call the same system.
target_link_libraries(zelvar_core INTERFACE setupapi)

if(NOT DEFINED ZELVAR_DLL_OUTPUT_DIR)
  set(ZELVAR_DLL_OUTPUT_DIR ${CMAKE_BINARY_DIR})
endif()
set(ZELVAR_DLL ${ZELVAR_DLL_OUTPUT_DIR}/ZelvarReader.dll)
set(ZELVAR_DLL_DEBUG ${ZELVAR_DLL}.debug)
set(ZELVAR_DEF ${ZELVAR_DLL_OUTPUT_DIR}/ZelvarReader.def)
set(ZELVAR_IMPORT_LIBRARY ${ZELVAR_DLL_OUTPUT_DIR}/libZelvarReader.dll.a)
set(ZELVAR_MSVC_IMPORT_LIBRARY ${ZELVAR_DLL_OUTPUT_DIR}/ZelvarReader.lib)
set(ZELVAR_DLL_STRIPPED ON)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ZELVAR_DLL_STRIPPED OFF)
endif()

if(ZELVAR_MINGW_THREADS STREQUAL "win32")
  # ---- The DLL itself ----------------------------------------------------------
  zelvar_write_def(${ZELVAR_DEF} ZelvarReader.dll ${ZELVAR_WINDOWS_EXPORTS})

  enable_language(RC)
  set(ZELVAR_RC ${CMAKE_BINARY_DIR}/ZelvarReader.rc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ZelvarReader.rc.in ${ZELVAR_RC} @ONLY)
  target_sources(ZelvarReader PRIVATE ${ZELVAR_RC})

  # The linker's own import library lacks the decorated names; it goes aside,
  # and callers use the ones made below.
  set_target_properties(ZelvarReader PROPERTIES
    PREFIX ""
    OUTPUT_NAME ZelvarReader
    RUNTIME_OUTPUT_DIRECTORY ${ZELVAR_DLL_OUTPUT_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-import
    LINK_DEPENDS ${ZELVAR_DEF})
  target_link_options(ZelvarReader PRIVATE
    ${ZELVAR_DEF}
    -static-libgcc -static-libstdc++
    "LINKER:--no-undefined")
  if(ZELVAR_STDCALL_SUFFIX)
    target_link_options(ZelvarReader PRIVATE "LINKER:--kill-at")
  endif()
  target_link_libraries(ZelvarReader PRIVATE setupapi)

  # No exception runtime in the DLL (see src/exports/windows/dll_runtime.cpp).
  # Without it function-local statics are guarded without the runtime's locks,
  # which calls from several threads would race on: the library has none (its
  # statics live at namespace scope), and one added later would need a lock of
  # its own. A change
  # that brings the exception runtime back (a standard library function that
  # throws, say) shows as handles lost in tests/win/dll_load_cycles_test.cpp.
  target_sources(ZelvarReader PRIVATE ${CMAKE_SOURCE_DIR}/src/exports/windows/dll_runtime.cpp)
  foreach(target zelvar_objects ZelvarReader)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-threadsafe-statics)
  endforeach()

  if(ZELVAR_DLL_STRIPPED)
    find_program(ZELVAR_OBJCOPY_PATH NAMES ${ZELVAR_OBJCOPY} objcopy REQUIRED)
    add_custom_command(TARGET ZelvarReader POST_BUILD
      COMMAND ${ZELVAR_OBJCOPY_PATH} --only-keep-debug ZelvarReader.dll ZelvarReader.dll.debug
      COMMAND ${ZELVAR_OBJCOPY_PATH} --strip-all --add-gnu-debuglink=ZelvarReader.dll.debug
              ZelvarReader.dll
      BYPRODUCTS ${ZELVAR_DLL_DEBUG}
      WORKING_DIRECTORY ${ZELVAR_DLL_OUTPUT_DIR}
      COMMENT "Stripping ZelvarReader.dll, its debug information into ZelvarReader.dll.debug"
      VERBATIM)
  endif()

  # The import libraries depend on the .def alone.
  find_program(ZELVAR_DLLTOOL_PATH NAMES ${ZELVAR_DLLTOOL} dlltool REQUIRED)
  set(dlltool_args -d ${ZELVAR_DEF} -D ZelvarReader.dll -l ${ZELVAR_IMPORT_LIBRARY})
  if(ZELVAR_STDCALL_SUFFIX)
    list(APPEND dlltool_args -k)
  endif()
  add_custom_command(OUTPUT ${ZELVAR_IMPORT_LIBRARY}
    COMMAND ${ZELVAR_DLLTOOL_PATH} ${dlltool_args}
    DEPENDS ${ZELVAR_DEF}
    COMMENT "MinGW import library libZelvarReader.dll.a"
    VERBATIM)
  zelvar_msvc_import_library(${ZELVAR_MSVC_IMPORT_LIBRARY} ${ZELVAR_DEF})
  # zelvar_dll: every file that ships, the name of it in both kinds of tree.
  add_custom_target(zelvar_dll ALL DEPENDS ${ZELVAR_IMPORT_LIBRARY} ${ZELVAR_MSVC_IMPORT_LIBRARY})
  add_dependencies(zelvar_dll ZelvarReader)
else()
  # ---- A posix-model tree: the DLL from the win32-model sub-build ---------------
  set_target_properties(ZelvarReader PROPERTIES EXCLUDE_FROM_ALL ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unshipped
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unshipped)

  include(ExternalProject)
  get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
  set(shipped ${ZELVAR_DLL} ${ZELVAR_DEF} ${ZELVAR_IMPORT_LIBRARY} ${ZELVAR_MSVC_IMPORT_LIBRARY})
  if(ZELVAR_DLL_STRIPPED)
    list(APPEND shipped ${ZELVAR_DLL_DEBUG})
  endif()
  # Only the shipped files, on every build of this tree (a quick no-op when
  # nothing changed); `cmake --build` in it honours CMAKE_BUILD_PARALLEL_LEVEL.
  ExternalProject_Add(zelvar_dll
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/dll
    BINARY_DIR ${CMAKE_BINARY_DIR}/dll/build
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${toolchain}
      -DZELVAR_MINGW_THREADS=win32
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DZELVAR_WERROR=${ZELVAR_WERROR}
      -DZELVAR_BUILD_TESTS=OFF
      -DZELVAR_BUILD_BENCH=OFF
      -DZELVAR_DLL_OUTPUT_DIR=${ZELVAR_DLL_OUTPUT_DIR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target zelvar_dll
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${shipped})
endif()

# zelvar_link_import_library(<target>): links <target> with ZelvarReader.dll
# through the MinGW import library, compiled against the public header.
function(zelvar_link_import_library target)
  add_dependencies(${target} zelvar_dll)
  target_link_libraries(${target} PRIVATE ${ZELVAR_IMPORT_LIBRARY})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Installs the build tree BUILD into WORK and checks the PC/SC driver there:
# the bundle (Info.plist, the driver inside Contents/Linux), the link
# serial/libifd-zelvar.so to it, the reader.conf.d entry whose LIBPATH is
# that link's absolute path, and, with the tree moved elsewhere, the driver
# loaded through the link still finding the library by its soname (its run path is
# relative to itself).
#
#   cmake -DBUILD=... -DWORK=... -DDRIVER_DIR=<lib/pcsc/drivers> -DLIB_DIR=<lib>
#         -DDOC_DIR=<share/doc/ZelvarReader> -DSONAME=<libZelvarReader.so.1>
#         -P check_installed_driver.cmake
cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}")
endif()
set(bundle ifd-zelvar.bundle/Contents)
set(driver ${DRIVER_DIR}/${bundle}/Linux/libifd-zelvar.so)
set(serial ${DRIVER_DIR}/serial/libifd-zelvar.so)
foreach(file ${DRIVER_DIR}/${bundle}/Info.plist ${driver} ${serial} ${DOC_DIR}/reader.conf.d/zelvar)
  if(NOT EXISTS ${WORK}/installed/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

file(READ ${WORK}/installed/${DOC_DIR}/reader.conf.d/zelvar entry)
if(NOT entry MATCHES "\nLIBPATH +${WORK}/installed/${serial}\n")
  message(FATAL_ERROR "the reader.conf.d entry does not name the installed driver:\n${entry}")
endif()

file(RENAME ${WORK}/installed ${WORK}/moved)
# The link is relative, so it leads to the moved bundle's driver.
file(READ_SYMLINK ${WORK}/moved/${serial} target)
if(IS_ABSOLUTE "${target}")
  message(FATAL_ERROR "${serial} links to an absolute path: ${target}")
endif()
set(expected ${WORK}/moved/${LIB_DIR}/${SONAME})
foreach(path ${driver} ${serial})
  execute_process(COMMAND ldd ${WORK}/moved/${path} OUTPUT_VARIABLE libraries RESULT_VARIABLE result)
  string(REGEX MATCH "${SONAME} => [^ ]+" found "${libraries}")
  string(REGEX REPLACE "^${SONAME} => " "" found_path "${found}")
  get_filename_component(found_path "${found_path}" ABSOLUTE)
  if(NOT result EQUAL 0 OR NOT found_path STREQUAL expected)
    message(FATAL_ERROR "the moved ${path} does not find the moved library (${expected}):\n${libraries}")
  endif()
endforeach()
message(STATUS "installed driver: ${driver}, finds ${found_path}")

# Installs the build tree BUILD into WORK, moves the installed tree, then
# builds the consumer against it twice, through find_package(ZelvarReader)
# and through pkg-config, and runs both.
#
#   cmake -DBUILD=... -DWORK=... -DSOURCE=<this folder> -DFILES="<installed files>"
#         -DCC=<C compiler> -DSONAME=<libZelvarReader.so.1>
#         [-DTOOLCHAIN=<toolchain file> -DWINE_RUN=<scripts/test-windows.sh>]
#         -P check_install.cmake
#
# With a toolchain (the Windows builds) the consumers are cross-built, placed
# beside a copy of the installed DLL and run under Wine (`test-windows.sh run`).
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed)
foreach(file ${FILES})
  if(NOT EXISTS ${WORK}/installed/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

# Both ways find the tree where it is now, not where it was installed.
file(RENAME ${WORK}/installed ${WORK}/moved)
set(prefix ${WORK}/moved)

set(configure_args -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  # A cross build looks for packages below its find root only; the package's
  # folder is named instead.
  set(configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -DZelvarReader_DIR=${prefix}/lib/cmake/ZelvarReader)
endif()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake-consumer -G Ninja ${configure_args})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-consumer)

find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                  PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs ZelvarReader
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know ZelvarReader")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK}/pkgconfig-consumer)
set(pkgconfig_consumer ${WORK}/pkgconfig-consumer/consumer)
run(${CC} ${SOURCE}/consumer.c ${flags} -o ${pkgconfig_consumer})

if(TOOLCHAIN)
  foreach(dir ${WORK}/cmake-consumer ${WORK}/pkgconfig-consumer)
    file(COPY ${prefix}/bin/ZelvarReader.dll DESTINATION ${dir})
  endforeach()
  run(sh ${WINE_RUN} run ${WORK}/cmake-consumer/consumer.exe)
  run(sh ${WINE_RUN} run ${pkgconfig_consumer}.exe)
else()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK}/cmake-consumer/consumer)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${pkgconfig_consumer})
  # Both consumers ask for the library by its soname, which the runtime
  # package alone provides, never by the bare link of the development files.
  foreach(consumer ${WORK}/cmake-consumer/consumer ${pkgconfig_consumer})
    execute_process(COMMAND readelf -d ${consumer} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    string(REGEX MATCHALL "Shared library: \\[libZelvarReader[^]]*\\]" needed "${dynamic}")
    if(NOT result EQUAL 0 OR NOT needed STREQUAL "Shared library: [${SONAME}]")
      message(FATAL_ERROR "${consumer} needs ${needed}, not ${SONAME}:\n${dynamic}")
    endif()
  endforeach()
endif()

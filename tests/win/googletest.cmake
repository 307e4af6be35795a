# GoogleTest and GoogleMock for a cross build, from the sources of the Debian
# package googletest, which defines the target names that find_package(GTest)
# gives (GTest::gtest ...).
set(ZELVAR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${ZELVAR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  # Their headers are included as system headers, like an installed GoogleTest.
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${lib} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
endforeach()
set(ZELVAR_GTEST_DISCOVERY DISCOVERY_MODE PRE_TEST)

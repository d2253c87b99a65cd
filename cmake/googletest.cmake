# GoogleTest and GoogleMock, built from source with the rest of the tree, so
# that the ARM build gets them compiled by the cross compiler with the same
# flags as our code. GTEST_SOURCE_DIR is the source tree Debian's googletest
# package installs; point it elsewhere for another copy.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree (with googletest/ and googlemock/)")
if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in GTEST_SOURCE_DIR=${GTEST_SOURCE_DIR}: "
    "install Debian's googletest package (tools/install-deps) or set GTEST_SOURCE_DIR")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

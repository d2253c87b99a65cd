# GoogleTest and GoogleMock, compiled once per toolchain rather than once per
# build:
#  - natively: Debian's prebuilt libgtest-dev and libgmock-dev;
#  - cross: the copy installed in googletest-arm beside this build's tree
#    (tools/test builds it with cmake/googletest-arm, for the target and
#    target-release builds to share), or one installed at GTEST_PREFIX;
#  - else (cross without either): built here from GTEST_SOURCE_DIR, the
#    sources Debian's googletest package installs, with the cross compiler.
set(GTEST_PREFIX "" CACHE PATH "An installed GoogleTest built with this build's compiler (empty: see cmake/googletest.cmake)")
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree (with googletest/ and googlemock/)")

set(gtest_prefix "${GTEST_PREFIX}")
cmake_path(GET CMAKE_BINARY_DIR PARENT_PATH builds)
if(NOT gtest_prefix AND CMAKE_CROSSCOMPILING AND EXISTS ${builds}/googletest-arm/lib/cmake/GTest/GTestConfig.cmake)
  set(gtest_prefix ${builds}/googletest-arm)
endif()

if(gtest_prefix)
  # The prefix lies outside the cross toolchain's root, so no re-rooting.
  find_package(GTest CONFIG REQUIRED PATHS ${gtest_prefix} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
elseif(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest CONFIG REQUIRED)
else()
  if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in GTEST_SOURCE_DIR=${GTEST_SOURCE_DIR}: "
      "install Debian's googletest package (tools/install-deps) or set GTEST_SOURCE_DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)

# The framework's headers, precompiled once per build for every test
# executable (test_pch's flags are the tests' flags, which the compiler
# checks before it takes the precompiled header). Natively only: through a
# precompiled header the ARM GCC 12 takes "literal" + std::string at -O2 for
# an out-of-bounds memcpy (-Warray-bounds, -Wstringop-overflow), which it
# does not with the headers read as text.
if(NOT CMAKE_CROSSCOMPILING)
  add_library(test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  project_warnings(test_pch)
  test_code_options(test_pch)
endif()

# Test sources per unity source of a test executable: fewer means more
# parallel compiles, more means less work in all.
set(TEST_UNITY_BATCH 8 CACHE STRING "Test sources compiled together as one unity source")

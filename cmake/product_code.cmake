# The warnings policy, in one place: every target of ours builds with -Wall
# -Wextra, and warnings are errors through COMPILE_WARNING_AS_ERROR, so that
# `cmake --compile-no-warning-as-error` turns them back into warnings for a
# compiler that is newer than the code.
set(PROJECT_WARNINGS -Wall -Wextra)
# GCC 12 takes "literal" + std::string for an overlapping memcpy once it
# inlines the string's insert at -O2 and above, a false -Wrestrict that GCC 13
# no longer gives: with GCC 12 it stays a warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PROJECT_WARNINGS -Wno-error=restrict)
endif()

# Flags every target of ours gets; product targets also lose exceptions and RTTI.
function(project_warnings target)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
  set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
endfunction()

function(product_code target)
  project_warnings(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# What the test executables' own code compiles with, where it differs from
# the product's (the product code they link keeps the build's flags): under
# the sanitizers -O0, which they instrument alike and which compiles the
# framework's templates in a third of the time of -O1 with the same debug
# information, and in the ARM builds no debug information (the programs
# keep theirs). The -Werror warnings that need the optimiser's analysis
# still see the test code at -O2 in the ARM build.
function(test_code_options target)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# add_unit_test(NAME SOURCES src... [LIBS lib...] [PROGRAMS VARIABLE=target...])
# A GoogleTest executable whose cases CTest runs one by one (under the
# emulator in the ARM build). Its sources compile TEST_UNITY_BATCH at a time
# as one unity source (the framework's templates instantiated once, not once
# per file), on the precompiled framework headers of test_pch where there is
# one (cmake/googletest.cmake). So the files of one test executable must not
# define the same name at file scope, in an anonymous namespace or not; a
# file that cannot share gets
# `set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)`.
# Each PROGRAMS entry defines `const char* const VARIABLE`, the path of the
# program the test runs, for the test code to declare extern.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  project_warnings(${name})
  test_code_options(${name})
  if(TARGET test_pch)
    target_precompile_headers(${name} REUSE_FROM test_pch)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TEST_UNITY_BATCH})
  test_program_paths(${name} ${T_PROGRAMS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# test_program_paths(EXECUTABLE VARIABLE=target...): the source that
# defines each VARIABLE as the path of its program, for EXECUTABLE.
function(test_program_paths exe)
  if(NOT ARGN)
    return()
  endif()
  set(content "// The programs that ${exe} runs.\n")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 variable)
    list(GET pair 1 program)
    string(APPEND content "extern const char* const ${variable};\n"
      "const char* const ${variable} = \"$<TARGET_FILE:${program}>\";\n")
    add_dependencies(${exe} ${program})
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_programs.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  set_source_files_properties(${file} PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${exe} PRIVATE ${file})
endfunction()

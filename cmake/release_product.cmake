# The product code a second time at Release optimisation (-O3, as
# CMAKE_BUILD_TYPE=Release compiles it), beside the build's own, with every
# test executable linked once more against it: faults that only the
# optimiser brings out show, and the test code is compiled once for both.
#
# Each target of ours gets a Release twin NAME_release where something of
# the Release set links it:
#  - product code (product_code()): its sources compiled again with the
#    Release flags, its links the twins of its own;
#  - other executables (test programs such as pkgfeed_rooted): compiled again
#    as they are, linking the twins;
#  - other static libraries (test helpers): their archive as it is, with the
#    twins of what they link.
# What is not built from this tree (GoogleTest, Threads) is shared. The
# twins' programs go to release/ in the build tree; their tests carry the
# label "release" and the prefix "release:" (ctest -L release runs them,
# ctest -LE release the others).
option(RELEASE_PRODUCT "Also build the product code at Release optimisation and run every test against it (label release)" OFF)

separate_arguments(RELEASE_PRODUCT_FLAGS NATIVE_COMMAND "${CMAKE_CXX_FLAGS_RELEASE}")
# After the build's own flags, so these win; without the build's -g.
list(APPEND RELEASE_PRODUCT_FLAGS -g0)

# release_twin(ITEM OUT): what the Release set links for link item ITEM.
function(release_twin item out)
  set(wrap "")
  if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(item ${CMAKE_MATCH_1})
    set(wrap LINK_ONLY)
  endif()
  set(twin ${item})
  if(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
      set(twin ${item})
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(source_dir ${item} SOURCE_DIR)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${source_dir}" ours)
    if(ours AND NOT imported)
      set(twin ${item}_release)
      if(NOT TARGET ${twin})
        make_release_twin(${item})
      endif()
    endif()
  endif()
  if(wrap)
    set(twin "$<LINK_ONLY:${twin}>")
  endif()
  set(${out} ${twin} PARENT_SCOPE)
endfunction()

# release_twins(OUT ITEM...): release_twin of each link item; CMake's own
# markers of the directory a link was made from (::@...) are dropped.
function(release_twins out)
  set(twins "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^::@")
      continue()
    endif()
    release_twin("${item}" twin)
    list(APPEND twins "${twin}")
  endforeach()
  set(${out} "${twins}" PARENT_SCOPE)
endfunction()

# A property of TARGET, empty where it has none.
function(target_property_or_empty out target property)
  get_target_property(value ${target} ${property})
  if(NOT value)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(make_release_twin target)
  set(twin ${target}_release)
  get_target_property(type ${target} TYPE)
  target_property_or_empty(interface_links ${target} INTERFACE_LINK_LIBRARIES)
  release_twins(interface_twins ${interface_links})

  if(type STREQUAL "STATIC_LIBRARY")
    get_target_property(product ${target} PRODUCT_CODE)
    if(NOT product)
      # Test code: the archive compiled once serves both sets.
      add_library(${twin} INTERFACE)
      target_link_libraries(${twin} INTERFACE "$<TARGET_FILE:${target}>" ${interface_twins})
      add_dependencies(${twin} ${target})
      return()
    endif()
  endif()

  get_target_property(source_dir ${target} SOURCE_DIR)
  target_property_or_empty(sources ${target} SOURCES)
  set(absolute_sources "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND absolute_sources ${source})
  endforeach()
  if(type STREQUAL "EXECUTABLE")
    add_executable(${twin} ${absolute_sources})
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set_target_properties(${twin} PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/release)
  elseif(type STREQUAL "STATIC_LIBRARY")
    add_library(${twin} STATIC ${absolute_sources})
  else()
    message(FATAL_ERROR "release_twin: ${target} is a ${type}, which has no Release twin")
  endif()

  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_WARNING_AS_ERROR
                   INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    target_property_or_empty(value ${target} ${property})
    set_property(TARGET ${twin} PROPERTY ${property} "${value}")
  endforeach()
  get_target_property(product ${target} PRODUCT_CODE)
  if(product)
    target_compile_options(${twin} PRIVATE ${RELEASE_PRODUCT_FLAGS})
  endif()
  target_property_or_empty(links ${target} LINK_LIBRARIES)
  release_twins(link_twins ${links})
  set_property(TARGET ${twin} PROPERTY LINK_LIBRARIES "${link_twins}")
  set_property(TARGET ${twin} PROPERTY INTERFACE_LINK_LIBRARIES "${interface_twins}")
  target_property_or_empty(dependencies ${target} MANUALLY_ADDED_DEPENDENCIES)
  foreach(dependency IN LISTS dependencies)
    release_twin(${dependency} dependency_twin)
    add_dependencies(${twin} ${dependency_twin})
  endforeach()
  add_dependencies(release_product ${twin})
endfunction()

# The Release twins of the tests add_unit_test() recorded, once every
# target they link is known: the test objects as they are, the twins of the
# libraries and of the programs the test runs.
function(add_release_tests)
  get_property(tests GLOBAL PROPERTY RELEASE_TESTS)
  foreach(name IN LISTS tests)
    get_target_property(links ${name} TEST_LINKS)
    target_property_or_empty(programs ${name} TEST_PROGRAMS)
    get_target_property(working_dir ${name} BINARY_DIR)
    release_twins(link_twins ${links})
    set(program_twins "")
    foreach(entry IN LISTS programs)
      program_entry(${entry} variable program)
      release_twin(${program} program_twin)
      list(APPEND program_twins ${variable}=${program_twin})
    endforeach()

    set(twin ${name}_release)
    add_executable(${twin} $<TARGET_OBJECTS:${name}_objects>)
    set_target_properties(${twin} PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/release)
    test_program_paths(${twin} ${program_twins})
    target_link_libraries(${twin} PRIVATE ${link_twins})
    gtest_discover_tests(${twin} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "release:" WORKING_DIRECTORY ${working_dir} PROPERTIES LABELS release)
    add_dependencies(release_product ${twin})
  endforeach()
endfunction()

if(RELEASE_PRODUCT)
  add_custom_target(release_product ALL)
  # The twins are made here, at the top, where imported targets found in the
  # subdirectories are not seen: these ones, the twins link too.
  find_package(Threads REQUIRED)
endif()

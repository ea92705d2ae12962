# Helpers that give every deliverable the same shape: public headers under
# include/, sources in src/, warnings on, run path to its siblings.

# vantrel_add_library(<target> SOURCES ... [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# Builds lib<target>.so with the directory's include/ as its public headers.
function(vantrel_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  target_link_libraries(${target}
    PUBLIC ${ARG_PUBLIC_LINK}
    PRIVATE vantrel_warnings ${ARG_PRIVATE_LINK})
  # Refuse undefined symbols at link time, not at load time.
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# vantrel_add_gtest(<target> SOURCES ... LINK ... [FIXTURES_REQUIRED <fixture>]
#                   [TIMEOUT <seconds>])
# A GoogleTest binary registered with ctest, one ctest entry per test. With
# FIXTURES_REQUIRED, ctest runs that fixture's set-up test (for instance a
# script that writes reference data) before any of them. TIMEOUT fails each
# test that runs longer (for suites whose fault would be a hang).
function(vantrel_add_gtest target)
  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FIXTURES_REQUIRED;TIMEOUT" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} vantrel_warnings GTest::gtest_main GTest::gmock)
  set(_properties ENVIRONMENT "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND _properties FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
  if(ARG_TIMEOUT)
    list(APPEND _properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    PROPERTIES ${_properties})
endfunction()

# vantrel_add_benchmark(<target> SOURCES ... LINK ...)
function(vantrel_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} vantrel_warnings benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vantrel_add_python_module(<target> SOURCES ... LINK ...)
# A pybind11 extension module for the configured interpreter, placed in
# build/python with a run path to build/lib (VantrelWheel.cmake gives the
# installed modules theirs).
function(vantrel_add_python_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  pybind11_add_module(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} vantrel_warnings)
  # pybind11 links its modules with a bare -flto outside debug builds, which
  # makes GCC run every link-time partition one after the other and say so.
  # The partitions, and so the code, stay the same; only their jobs run in
  # parallel.
  target_link_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-flto=auto>)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VANTREL_PYTHON_OUTPUT_DIRECTORY}
    BUILD_RPATH "$ORIGIN/../lib")
endfunction()

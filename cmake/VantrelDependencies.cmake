# Finds every outside dependency once, and stops configuration with one message
# that names all that are missing. scripts/setup.sh installs them.

set(_vantrel_missing "")

find_package(Eigen3 3.4 QUIET NO_MODULE)
if(NOT TARGET Eigen3::Eigen)
  list(APPEND _vantrel_missing "Eigen 3.4 (apt: libeigen3-dev)")
endif()

find_package(nlohmann_json 3.11 QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  list(APPEND _vantrel_missing "nlohmann_json (apt: nlohmann-json3-dev)")
endif()

find_package(Threads REQUIRED)
find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT TARGET OpenMP::OpenMP_CXX)
  list(APPEND _vantrel_missing "OpenMP (g++'s libgomp)")
endif()

# The venv interpreter: pinocchio's config looks up eigenpy and NumPy through
# FindPython, and the extension modules are built for this interpreter.
find_package(Python 3.11 QUIET COMPONENTS Interpreter Development.Module NumPy)
if(NOT Python_FOUND)
  list(APPEND _vantrel_missing "Python with development headers and NumPy (scripts/setup.sh creates .venv)")
else()
  execute_process(
    COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
    OUTPUT_VARIABLE _vantrel_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _vantrel_pybind11_status ERROR_QUIET)
  if(_vantrel_pybind11_status EQUAL 0)
    set(pybind11_DIR ${_vantrel_pybind11_dir})
  endif()
  execute_process(
    COMMAND ${Python_EXECUTABLE} -m cmeel cmake
    OUTPUT_VARIABLE _vantrel_cmeel_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _vantrel_cmeel_status ERROR_QUIET)
  if(_vantrel_cmeel_status EQUAL 0)
    list(APPEND CMAKE_PREFIX_PATH ${_vantrel_cmeel_prefix})
    set(VANTREL_CMEEL_PREFIX ${_vantrel_cmeel_prefix})
  endif()
endif()

set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.10 CONFIG QUIET)
if(NOT pybind11_FOUND)
  list(APPEND _vantrel_missing "pybind11 (pip, in the venv)")
endif()

# Boost 1.89 from the wheels is newer than this CMake's FindBoost tables, and
# coal warns about pinocchio's own hpp-fcl lookup: neither is actionable.
set(Boost_NO_WARN_NEW_VERSIONS ON)
set(COAL_DISABLE_HPP_FCL_WARNINGS ON)
find_package(pinocchio 3 CONFIG QUIET)
if(NOT TARGET pinocchio::pinocchio)
  list(APPEND _vantrel_missing "pinocchio 3 (pip package pin, in the venv)")
endif()
# The XML reader beneath pinocchio's URDF parser, from the same wheel: the
# dynamics library screens a URDF with it before pinocchio builds the tree.
find_package(tinyxml2 CONFIG QUIET)
if(NOT TARGET tinyxml2::tinyxml2)
  list(APPEND _vantrel_missing "tinyxml2 (pip package pin, in the venv)")
endif()

find_program(VANTREL_CARGO cargo HINTS $ENV{HOME}/.cargo/bin)
if(NOT VANTREL_CARGO)
  list(APPEND _vantrel_missing "cargo (rustup) for the Clarabel solver")
endif()

if(VANTREL_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gtest_main OR NOT TARGET GTest::gmock)
    list(APPEND _vantrel_missing "GoogleTest and GoogleMock (apt: libgtest-dev libgmock-dev)")
  endif()
  include(GoogleTest)
endif()

if(VANTREL_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT TARGET benchmark::benchmark)
    list(APPEND _vantrel_missing "Google Benchmark (apt: libbenchmark-dev)")
  endif()
endif()

if(_vantrel_missing)
  list(JOIN _vantrel_missing "\n  - " _vantrel_missing_text)
  message(FATAL_ERROR
    "Missing dependencies:\n  - ${_vantrel_missing_text}\n"
    "Run scripts/setup.sh (or scripts/run_tests.sh, which calls it) to install them.")
endif()

# pinocchio as the project uses it: its own targets (they carry the Boost.MPL
# limit defines), without coal's deprecation notice for pinocchio's own
# hpp/fcl includes.
add_library(vantrel_pinocchio INTERFACE)
target_link_libraries(vantrel_pinocchio INTERFACE pinocchio::pinocchio)
target_compile_definitions(vantrel_pinocchio INTERFACE COAL_DISABLE_HPP_FCL_WARNINGS)

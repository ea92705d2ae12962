# Warnings and sanitizers shared by every target of the project.

find_program(VANTREL_CCACHE ccache)
if(VANTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${VANTREL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VANTREL_CCACHE})
endif()

add_library(vantrel_warnings INTERFACE)
target_compile_options(vantrel_warnings INTERFACE -Wall -Wextra -Wpedantic)
# The project's own code builds without a warning, and a new one stops the
# build. `pip install .` turns this off: another compiler may warn where this
# one does not, and a user's install should not fail for it.
option(VANTREL_WARNINGS_AS_ERRORS "Treat the project's compiler warnings as errors" ON)
if(VANTREL_WARNINGS_AS_ERRORS)
  target_compile_options(vantrel_warnings INTERFACE -Werror)
  # GCC's flow analysis sees through the sanitizers' instrumentation
  # (AddressSanitizer's and ThreadSanitizer's alike) poorly and reports
  # std::optional payloads as maybe uninitialised where the plain build
  # proves them set; the plain build keeps that check fatal.
  if((VANTREL_SANITIZE OR VANTREL_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vantrel_warnings INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()

if(VANTREL_SANITIZE)
  set(_vantrel_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_vantrel_sanitize_flags})
  # Under AddressSanitizer Eigen stops trusting glibc's 16-byte malloc
  # alignment and prefixes its own offset to each block; Eigen objects that
  # pinocchio's prebuilt libraries allocate would then be freed wrongly.
  add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VANTREL_TSAN)
  if(VANTREL_SANITIZE)
    message(FATAL_ERROR "VANTREL_TSAN and VANTREL_SANITIZE cannot be combined: ThreadSanitizer excludes AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

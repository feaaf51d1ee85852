# Build switches and the one place that sets warnings and sanitizers for every target.
option(TESSALINE_BUILD_APP "Build the application and its window" ON)
option(TESSALINE_BUILD_TESTS "Build the tests" OFF)
option(TESSALINE_BUILD_BENCH "Build the benchmarks" OFF)
option(TESSALINE_FUZZ "Build only the libFuzzer targets (needs clang)" OFF)
option(TESSALINE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSALINE_WERROR "Treat warnings as errors" OFF)
set(TESSALINE_TEST_VENV "${CMAKE_SOURCE_DIR}/build/venv" CACHE PATH "Python environment of the test peers")

if(TESSALINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSALINE_FUZZ needs clang (CXX=clang++)")
  endif()
  set(TESSALINE_BUILD_APP OFF)
  set(TESSALINE_BUILD_TESTS OFF)
  set(TESSALINE_BUILD_BENCH OFF)
  # Libraries get coverage instrumentation; the fuzz executables add the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSALINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(tessaline_warnings INTERFACE)
target_compile_options(tessaline_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSALINE_WERROR}>:-Werror>)

# Build switches and the one place that sets warnings and sanitizers for every target.
option(TESSALINE_BUILD_APP "Build the application and its window" ON)
option(TESSALINE_BUILD_TESTS "Build the tests" OFF)
option(TESSALINE_BUILD_BENCH "Build the benchmarks" OFF)
option(TESSALINE_FUZZ "Build only the libFuzzer targets (needs clang)" OFF)
option(TESSALINE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSALINE_SANITIZE_THREAD "Build with ThreadSanitizer (a tree of its own: not with TESSALINE_SANITIZE)" OFF)
option(TESSALINE_WERROR "Treat warnings as errors" OFF)
set(TESSALINE_TEST_VENV "${CMAKE_SOURCE_DIR}/build/venv" CACHE PATH "Python environment of the test peers")
# Trusting the test service's throw-away CA is a choice a test tree makes out loud: whoever can write that
# file would be trusted by the program. Never on in a release build, or in a tree meant to be installed.
option(TESSALINE_TRUST_TEST_CA "Test trees only: trust TESSALINE_TEST_CA_FILE on top of the system store" OFF)
if(DEFINED CACHE{TESSALINE_TEST_TRUST_CA})
  message(WARNING "TESSALINE_TEST_TRUST_CA is no longer read: use -DTESSALINE_TRUST_TEST_CA=ON (and TESSALINE_TEST_CA_FILE)")
  unset(TESSALINE_TEST_TRUST_CA CACHE)
endif()
if(TESSALINE_TRUST_TEST_CA)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    message(FATAL_ERROR "TESSALINE_TRUST_TEST_CA is for test trees; a ${CMAKE_BUILD_TYPE} build trusts the system store alone")
  endif()
  # A tree given an install prefix of its own is meant to be installed (packaging tools always pass one).
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    message(FATAL_ERROR "TESSALINE_TRUST_TEST_CA is for test trees; a tree configured to install into ${CMAKE_INSTALL_PREFIX} trusts the system store alone")
  endif()
  # Runs before every other install rule, so neither an install nor a package is made from this tree.
  install(CODE "message(FATAL_ERROR \"This tree trusts the test CA (TESSALINE_TRUST_TEST_CA=ON) and must not be installed or packaged\")")
endif()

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
if(TESSALINE_SANITIZE_THREAD)
  if(TESSALINE_SANITIZE OR TESSALINE_FUZZ)
    message(FATAL_ERROR "TESSALINE_SANITIZE_THREAD needs a tree of its own (ThreadSanitizer and AddressSanitizer do not mix)")
  endif()
  # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which asio uses; the fences sit
  # beside atomics that it does model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()

add_library(tessaline_warnings INTERFACE)
target_compile_options(tessaline_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSALINE_WERROR}>:-Werror>)

# Hardening as Debian builds its own packages (dpkg-buildflags), for the optimised builds users run.
if(NOT TESSALINE_SANITIZE AND NOT TESSALINE_SANITIZE_THREAD AND NOT TESSALINE_FUZZ)
  add_compile_options(-fstack-protector-strong $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

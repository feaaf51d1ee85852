find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)

pkg_check_modules(LTC REQUIRED IMPORTED_TARGET ltc)
# MIDI timecode goes out through a JACK MIDI port.
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.0)
pkg_check_modules(NGTCP2_CRYPTO REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls>=1.0)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

find_path(SOUNDIO_INCLUDE_DIR soundio/soundio.h REQUIRED)
find_library(SOUNDIO_LIBRARY soundio REQUIRED)
add_library(soundio_lib INTERFACE)
target_include_directories(soundio_lib SYSTEM INTERFACE ${SOUNDIO_INCLUDE_DIR})
target_link_libraries(soundio_lib INTERFACE ${SOUNDIO_LIBRARY})

if(TESSALINE_BUILD_APP OR TESSALINE_BUILD_TESTS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Qml Quick QuickControls2)
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
  qt_standard_project_setup()
endif()
if(TESSALINE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest Test)
  include(GoogleTest)
endif()
if(TESSALINE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # Only the benchmarks encode MessagePack with it; the program reads the wire with its own decoder.
  find_package(msgpack REQUIRED)  # msgpack-cxx 4.x installs its config under this name
  add_library(msgpack_cxx INTERFACE)
  target_link_libraries(msgpack_cxx INTERFACE msgpackc-cxx)
  target_compile_definitions(msgpack_cxx INTERFACE MSGPACK_NO_BOOST)
endif()

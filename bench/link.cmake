# The live link on loopback against the test service: receive throughput and the cost of an idle session.
set(LINK_BENCH_DIR "${CMAKE_CURRENT_BINARY_DIR}/link")
file(MAKE_DIRECTORY ${LINK_BENCH_DIR})
tessaline_add_bench(link link_bench.cpp ${PROJECT_SOURCE_DIR}/tests/link/timecode_service.cpp)
target_include_directories(link_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/link)
target_link_libraries(link_bench PRIVATE quic live runtime timesync nlohmann_json::nlohmann_json)
target_compile_definitions(link_bench PRIVATE
  LINK_SERVICE_PYTHON="${TESSALINE_TEST_VENV}/bin/python"
  LINK_SERVICE_SCRIPT="${PROJECT_SOURCE_DIR}/tests/link/timecode_service.py"
  LINK_PKI_DIR="${LINK_BENCH_DIR}/pki"
  LINK_WORK_DIR="${LINK_BENCH_DIR}")

tessaline_add_bench(audio audio_bench.cpp)
target_link_libraries(audio_bench PRIVATE app_audio ltc PkgConfig::LTC)
# The audio server's latency reports of a new stream against its monitor (bench/latency_reports.py runs it).
add_executable(latency_report_probe latency_report_probe.cpp)
target_link_libraries(latency_report_probe PRIVATE soundio_lib Threads::Threads tessaline_warnings)

tessaline_add_bench(audio audio_bench.cpp)
target_link_libraries(audio_bench PRIVATE app_audio ltc PkgConfig::LTC)

# The window's refresh path, its first frame and its CPU share with a live read-out (needs xvfb-run).
if(TARGET ui)
  tessaline_add_bench(ui ui_bench.cpp)
  target_link_libraries(ui_bench PRIVATE ui app_shell timesync)
endif()

# Child-process layer: per-child overhead and capture throughput (pkg/proc).
add_executable(proc_bench ${CMAKE_CURRENT_LIST_DIR}/proc_bench.cc)
target_include_directories(proc_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(proc_bench PRIVATE wexel_proc benchmark::benchmark)

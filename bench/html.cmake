# The HTML report of a big run (pkg/spec), and diagnostics against the sim (test/utils).
add_executable(html_bench ${CMAKE_CURRENT_LIST_DIR}/html_bench.cc)
target_include_directories(html_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(html_bench PRIVATE wexel_spec benchmark::benchmark)

add_executable(diagnostics_bench ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bench.cc)
target_include_directories(diagnostics_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(diagnostics_bench PRIVATE wexel_utils)

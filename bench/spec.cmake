# Spec runner: per-spec overhead of a run and the cost of the file reports (pkg/spec).
add_executable(spec_bench ${CMAKE_CURRENT_LIST_DIR}/spec_bench.cc)
target_include_directories(spec_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(spec_bench PRIVATE wexel_spec benchmark::benchmark)

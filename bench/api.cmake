# FeatureStore list decode/encode against a plain JSON parse (api/v1).
add_executable(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cc)
target_include_directories(api_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(api_bench PRIVATE wexel_v1 benchmark::benchmark fmt::fmt)
target_compile_definitions(api_bench PRIVATE
  WEXEL_V1_TESTDATA="${PROJECT_SOURCE_DIR}/api/v1/testdata")

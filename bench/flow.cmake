# Colour-sequence cleaning of Job logs (test/utils/ansi.cc).
add_executable(ansi_bench ${CMAKE_CURRENT_LIST_DIR}/ansi_bench.cc
                          ${PROJECT_SOURCE_DIR}/test/utils/ansi.cc)
target_include_directories(ansi_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ansi_bench PRIVATE benchmark::benchmark PkgConfig::RE2)

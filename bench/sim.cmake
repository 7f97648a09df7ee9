# What one wexel-sim invocation costs: the in-process work on a realistic state
# (load, reconcile, answer, save text) and the whole process, spawned like kubectl.
if(TARGET wexel_sim)
  add_executable(sim_bench ${CMAKE_CURRENT_LIST_DIR}/sim_bench.cc)
  target_include_directories(sim_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(sim_bench PRIVATE wexel_sim benchmark::benchmark)
  target_compile_definitions(sim_bench PRIVATE
    WEXEL_SIM_BINARY="$<TARGET_FILE:wexel-sim>"
    WEXEL_REPO_TESTDATA="${PROJECT_SOURCE_DIR}/test/testdata")
  add_dependencies(sim_bench wexel-sim)
endif()

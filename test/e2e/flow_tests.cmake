# Tests of the real spec tree (in-process, fake commands, fake clock) and of the
# resource files the suite applies. Included from this directory's CMakeLists.
add_executable(e2e_tree_test ${CMAKE_CURRENT_LIST_DIR}/tree_test.cc
                             ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc)
target_link_libraries(e2e_tree_test PRIVATE wexel_utils wexel_utils_testing wexel_spec
                                            wexel_expect GTest::gmock GTest::gtest_main)
target_compile_definitions(e2e_tree_test PRIVATE E2E_PATH="$<TARGET_FILE:e2e>")
add_dependencies(e2e_tree_test e2e)
gtest_discover_tests(e2e_tree_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

add_executable(e2e_testdata_test ${CMAKE_CURRENT_LIST_DIR}/testdata_test.cc)
target_link_libraries(e2e_testdata_test PRIVATE wexel_v1 wexel_utils yaml-cpp GTest::gtest_main)
target_compile_definitions(e2e_testdata_test PRIVATE E2E_REPO_ROOT="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(e2e_testdata_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

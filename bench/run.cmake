# The floor that bench/run divides a whole passing run by.
add_executable(mandated_floor ${CMAKE_CURRENT_LIST_DIR}/mandated_floor.cc)
target_include_directories(mandated_floor PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(mandated_floor PRIVATE wexel_utils fmt::fmt)

# Fails when a registered test carries none of the labels in LABELS
# (alternatives joined by "|"), so a new test cannot slip past the `ctest -L`
# selections and the per-label presets unnoticed.
# Run as: cmake -DCTEST=... -DBUILD_DIR=... -DLABELS="unit|cluster" -P this file.
# Placeholders of executables not built yet (NAME_NOT_BUILT) are left to fail
# on their own.
execute_process(
  COMMAND ${CTEST} -N -LE "^(${LABELS})$"
  WORKING_DIRECTORY ${BUILD_DIR}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${status}):\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${listing}")
list(FILTER tests EXCLUDE REGEX "_NOT_BUILT$")
if(tests)
  list(JOIN tests "\n  " shown)
  message(FATAL_ERROR "tests without any of the labels ${LABELS} "
                      "(give them one in their CMakeLists.txt, see README.md):\n  ${shown}")
endif()

# Installs the build under one prefix, moves the installed tree elsewhere and
# runs the suite from there: it must test the vesk that moved with it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DBINDIR=bin -P install_moved.cmake
# The build must be complete: the install takes everything it installs.

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/first"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the install failed (is the build complete?):\n${output}")
endif()
file(RENAME "${WORK_DIR}/first" "${WORK_DIR}/moved")

set(suite "${WORK_DIR}/moved/${BINDIR}/native_vesk")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=VESK_CLI_BIN --unset=VESK_CLI_WRAPPER
                        --unset=GTEST_FILTER "${suite}" --gtest_brief=1
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected_tool "testing the vesk at ${WORK_DIR}/moved/${BINDIR}/vesk (built in, beside this program)")
string(FIND "${errors}" "${expected_tool}" tool_at)
string(FIND "${output}" "[  PASSED  ] 22 tests." passed_at)
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT result EQUAL 0 OR tool_at EQUAL -1 OR passed_at EQUAL -1)
  message(FATAL_ERROR "the moved suite did not pass 22 of 22 against the vesk beside it "
                      "(exit ${result}):\n${output}\n${errors}")
endif()
message(STATUS "the moved install passed 22 of 22 against ${WORK_DIR}/moved/${BINDIR}/vesk")

# Run after a test program is linked: lists its tests and writes the CTest file with one CTest test per suite,
# which runs every test of the suite in one start of the program.
#   cmake -D PROGRAM=<program> -D CTEST_FILE=<file to write> -D DATA_DIR=<the folder's tests/data> -P <this file>
# Each suite runs through run_test_suite.sh beside this file.
cmake_policy(SET CMP0057 NEW)
set(RUNNER "${CMAKE_CURRENT_LIST_DIR}/run_test_suite.sh")
# Suites whose tests each start many programs (the Oracle stand-ins under the sanitizers): together they take many
# minutes on a small machine, past the runner's limit, so each of their tests is a CTest test of its own.
set(SPLIT_SUITES DbVolumeSyncerTest Codes/DbVolumeSyncerEndTest OracleLogManagerTest OracleManagerTest
  OraclePrepareStepTest OracleLogSyncTest OracleBackupMgrInitTest OracleAppCloneTest OracleBackupConfigFilesTest
  InBandUnfreezeTest OracleBackupTargetsTest AsmInstanceTest ZipStreamTest Databases/LogManagerSupportTest)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
  RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(split FALSE)
foreach(line IN LISTS lines)
  # A suite's line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); its tests follow, indented.
  if(split AND line MATCHES "^  ([^ #]+)")
    set(test "${suite}.${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${test}]==] /bin/sh [==[${RUNNER}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${test}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[ZUR_TEST_DATA_DIR=${DATA_DIR}]==]"
      " SKIP_RETURN_CODE 77)\n")
  elseif(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(split FALSE)
    if(suite IN_LIST SPLIT_SUITES)
      set(split TRUE)
      continue()
    endif()
    # A suite whose tests all skipped (or that has none enabled) passes none: the runner exits 77 and CTest
    # reports it skipped. Only the runner can tell that from a suite whose one test failed, which prints the same
    # "0 tests" passed line.
    string(APPEND script
      "add_test([==[${suite}]==] /bin/sh [==[${RUNNER}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT [==[ZUR_TEST_DATA_DIR=${DATA_DIR}]==]"
      " SKIP_RETURN_CODE 77)\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")

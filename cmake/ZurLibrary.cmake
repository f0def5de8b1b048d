# Precompiled headers. Every library reuses one of a few shared ones, chosen by what the library itself uses, so the
# standard library, libxml2, OpenSSL and GoogleTest are parsed once per build instead of once per file:
#   std  the standard library (every library)
#   xml  std + libxml2 + OpenSSL
#   ace  xml + ACE (the libraries built on the reactor: session, services, program)
# and the same three with GoogleTest and GoogleMock for the test programs; ace_exe is ace built for the other
# programs (fuzz targets, test tools). All targets share one set of compile flags, which reuse needs. ACE, forced
# in ahead of every file, defines a few Windows names as macros of value 0 (GENERIC_READ, OPEN_EXISTING ...); the
# platform layer's headers drop those macros before they declare the names as their own constants.
option(ZUR_PCH "Build with precompiled headers" ON)
set(ZUR_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map>
  <utility> <vector>)
set(ZUR_PCH_XML <libxml/parser.h> <libxml/tree.h> <openssl/evp.h> <openssl/ssl.h> <openssl/x509.h>)
set(ZUR_PCH_ACE
  <ace/Acceptor.h> <ace/Activation_Queue.h> <ace/Event_Handler.h> <ace/Future.h> <ace/Future_Set.h> <ace/INET_Addr.h>
  <ace/Message_Queue.h> <ace/Method_Request.h> <ace/Mutex.h> <ace/OS_NS_sys_time.h> <ace/OS_NS_unistd.h>
  <ace/Reactor.h> <ace/SOCK_Acceptor.h> <ace/SOCK_Connector.h> <ace/SOCK_Stream.h> <ace/Select_Reactor.h>
  <ace/Service_Config.h> <ace/Service_Object.h> <ace/Singleton.h> <ace/Svc_Handler.h> <ace/Synch_Traits.h>
  <ace/Task.h> <ace/Thread.h> <ace/Thread_Manager.h> <ace/Time_Value.h>)
set(ZUR_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# One holder target per shared precompiled header: an object library of one empty file that only builds the header.
# A precompiled header is only taken with the same code model, so the programs' ones (_test, _exe) are built as for
# an executable (-fPIE), the libraries' ones as for a library (-fPIC).
function(_zur_pch_holder name headers deps)
  set(_empty ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(WRITE ${_empty} "")
  add_library(${name} OBJECT ${_empty})
  target_link_libraries(${name} PRIVATE ${deps})
  target_precompile_headers(${name} PRIVATE ${headers})
  if(name MATCHES "_(test|exe)$")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
endfunction()

function(zur_precompiled_headers)
  if(NOT ZUR_PCH)
    return()
  endif()
  _zur_pch_holder(zur_pch_std "${ZUR_PCH_STD}" "")
  _zur_pch_holder(zur_pch_xml "${ZUR_PCH_STD};${ZUR_PCH_XML}" "LibXml2::LibXml2;OpenSSL::SSL")
  _zur_pch_holder(zur_pch_std_test "${ZUR_PCH_STD};${ZUR_PCH_TEST}" "GTest::gmock")
  _zur_pch_holder(zur_pch_xml_test "${ZUR_PCH_STD};${ZUR_PCH_XML};${ZUR_PCH_TEST}"
    "LibXml2::LibXml2;OpenSSL::SSL;GTest::gmock")
  _zur_pch_holder(zur_pch_ace "${ZUR_PCH_STD};${ZUR_PCH_XML};${ZUR_PCH_ACE}" "LibXml2::LibXml2;OpenSSL::SSL;zur::ace")
  _zur_pch_holder(zur_pch_ace_exe "${ZUR_PCH_STD};${ZUR_PCH_XML};${ZUR_PCH_ACE}"
    "LibXml2::LibXml2;OpenSSL::SSL;zur::ace")
  _zur_pch_holder(zur_pch_ace_test "${ZUR_PCH_STD};${ZUR_PCH_XML};${ZUR_PCH_ACE};${ZUR_PCH_TEST}"
    "LibXml2::LibXml2;OpenSSL::SSL;zur::ace;GTest::gmock")
endfunction()

# Makes <target> reuse the shared precompiled header of <kind>; the header's include folders come along so that a
# file still compiles where the compiler declines the precompiled form.
function(_zur_use_pch target kind)
  if(NOT ZUR_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM zur_pch_${kind})
  target_include_directories(${target} SYSTEM PRIVATE
    $<TARGET_PROPERTY:zur_pch_${kind},INCLUDE_DIRECTORIES>)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/UnitySkip.cmake)

# Marks those of <files> that ZUR_UNITY_SKIP lists (paths from the project root) to be compiled on their own.
function(_zur_unity_skip_listed)
  foreach(_src ${ARGN})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_src})
    if(_rel IN_LIST ZUR_UNITY_SKIP)
      set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# CTest runs each suite of a test program as one test; OFF makes each test one CTest test of its own (its own start
# of the program), e.g. to run one test with ctest -R.
option(ZUR_TEST_SUITES "One CTest test per test suite" ON)

# One static library per subsystem folder: every .cpp directly in the folder (its tests/ and testing/ folders
# excluded). Sources are globbed so that adding a file needs no edit here. EXCLUDE leaves out files that the folder
# builds into a library of their own. PCH names the shared precompiled header the library and its tests reuse (std,
# xml or ace; std when not given).
#   zur_library(NAME <target> [PCH <kind>] [DEPS <targets...>] [EXCLUDE <file names...>])
function(zur_library)
  cmake_parse_arguments(ZL "" "NAME;PCH" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ZL_PCH)
    set(ZL_PCH std)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_excluded ${ZL_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(NOT _srcs)
    # A folder whose code is still to come builds as an empty library, so its users link already.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${ZL_NAME}_empty.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(${ZL_NAME} STATIC ${_srcs})
  target_include_directories(${ZL_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ZL_NAME} PUBLIC ${ZL_DEPS})
  _zur_use_pch(${ZL_NAME} ${ZL_PCH})
  # Fakes shared by the tests of several folders live in testing/ beside the code they stand in for.
  file(GLOB _fakes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(_fakes)
    add_library(${ZL_NAME}_testing STATIC ${_fakes})
    target_link_libraries(${ZL_NAME}_testing PUBLIC ${ZL_NAME} GTest::gmock)
    # A library, so the library's precompiled header (the test ones are built for executables).
    _zur_use_pch(${ZL_NAME}_testing ${ZL_PCH})
  endif()
  # One test program per folder, from every tests/*_test.cpp.
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  _zur_unity_skip_listed(${_srcs} ${_fakes} ${_tests})
  if(_tests)
    add_executable(${ZL_NAME}_tests ${_tests})
    target_link_libraries(${ZL_NAME}_tests PRIVATE ${ZL_NAME} GTest::gtest_main GTest::gmock)
    _zur_use_pch(${ZL_NAME}_tests ${ZL_PCH}_test)
    # CTest starts the program once per suite (or test). Linked at a fixed address, it starts without the dynamic
    # loader first relocating its sanitizer-instrumented data (over a million pointers, some 40 % of a start).
    if(NOT ZUR_TSAN)
      target_link_options(${ZL_NAME}_tests PRIVATE -no-pie)
    endif()
    if(TARGET ${ZL_NAME}_testing)
      target_link_libraries(${ZL_NAME}_tests PRIVATE ${ZL_NAME}_testing)
    endif()
    # The data folder reaches the tests at run time (platform/testing/test_data.h), so that no absolute path is
    # compiled in and a clone in another folder hits the compiler cache.
    if(ZUR_TEST_SUITES)
      # One CTest test per suite (cmake/ZurTestSuites.cmake, run after each link): the program starts once for all
      # the suite's tests, as a start costs more than most tests.
      set(_suites ${CMAKE_CURRENT_BINARY_DIR}/${ZL_NAME}_tests_suites.cmake)
      add_custom_command(TARGET ${ZL_NAME}_tests POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${ZL_NAME}_tests> -D CTEST_FILE=${_suites}
          -D DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/data -P ${PROJECT_SOURCE_DIR}/cmake/ZurTestSuites.cmake
        VERBATIM)
      set(_include ${CMAKE_CURRENT_BINARY_DIR}/${ZL_NAME}_tests_include.cmake)
      file(WRITE ${_include} "if(EXISTS \"${_suites}\")\n  include(\"${_suites}\")\nelse()\n"
        "  add_test(${ZL_NAME}_tests_NOT_BUILT ${ZL_NAME}_tests_NOT_BUILT)\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
    else()
      gtest_discover_tests(${ZL_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
        ENVIRONMENT "ZUR_TEST_DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    endif()
  endif()
endfunction()

# Extra libraries the tests of a folder need beyond the folder's own library.
#   zur_test_deps(<library> <targets...>)
function(zur_test_deps lib)
  if(TARGET ${lib}_tests)
    target_link_libraries(${lib}_tests PRIVATE ${ARGN})
  endif()
endfunction()

# One static library per subsystem folder: every .cpp directly in the folder (its tests/ and testing/ folders
# excluded). Sources are globbed so that adding a file needs no edit here. EXCLUDE leaves out files that the folder
# builds into a library of their own.
#   zur_library(NAME <target> [DEPS <targets...>] [EXCLUDE <file names...>])
function(zur_library)
  cmake_parse_arguments(ZL "" "NAME" "DEPS;EXCLUDE" ${ARGN})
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
  # Fakes shared by the tests of several folders live in testing/ beside the code they stand in for.
  file(GLOB _fakes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(_fakes)
    add_library(${ZL_NAME}_testing STATIC ${_fakes})
    target_link_libraries(${ZL_NAME}_testing PUBLIC ${ZL_NAME} GTest::gmock)
  endif()
  # One test program per folder, from every tests/*_test.cpp.
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(_tests)
    add_executable(${ZL_NAME}_tests ${_tests})
    target_link_libraries(${ZL_NAME}_tests PRIVATE ${ZL_NAME} GTest::gtest_main GTest::gmock)
    if(TARGET ${ZL_NAME}_testing)
      target_link_libraries(${ZL_NAME}_tests PRIVATE ${ZL_NAME}_testing)
    endif()
    target_compile_definitions(${ZL_NAME}_tests PRIVATE
      ZUR_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${ZL_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Extra libraries the tests of a folder need beyond the folder's own library.
#   zur_test_deps(<library> <targets...>)
function(zur_test_deps lib)
  if(TARGET ${lib}_tests)
    target_link_libraries(${lib}_tests PRIVATE ${ARGN})
  endif()
endfunction()

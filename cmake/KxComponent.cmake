# kx_component(<target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One static library per component directory: every *.cpp of the directory
# except *_test.cpp and *_bench.cpp. Tests beside the code (*_test.cpp) build
# into one executable <target>_test, registered in CTest with the prefix
# "<target>." and the label "unit". Sources are globbed so that adding a file
# needs no edit of a shared list.
function(kx_component target)
  cmake_parse_arguments(KX "" "" "DEPS;TEST_DEPS;TEST_SOURCES_EXTRA" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${KX_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${KX_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)

  if(KX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_test ${tests} ${KX_TEST_SOURCES_EXTRA})
      target_link_libraries(${target}_test PRIVATE ${target} ${KX_TEST_DEPS}
                            GTest::gmock GTest::gtest GTest::gtest_main)
      gtest_discover_tests(${target}_test TEST_PREFIX "${target}." PROPERTIES LABELS unit
                           DISCOVERY_TIMEOUT 60
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
  endif()
endfunction()

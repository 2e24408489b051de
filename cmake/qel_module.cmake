# qel_module(NAME <target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# One static library per module, built from <module>/src/**/*.cc except the
# tests; every *_test.cc beside the code goes into one GoogleTest executable,
# <target>-tests, registered with CTest. Headers are included as
# "<area>/<file>.h" from <module>/src.
# Test programs are compiled for a quick build, not for speed: what they time
# runs in the libraries, which keep the build type's optimization. (-Og
# halves a test file's compile; a precompiled header of gtest, JSON and fmt
# saved nothing more, their cost being instantiation, not parsing.)
function(qel_test_build target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  qel_unity(${target} ${QEL_UNITY_TEST_BATCH})
endfunction()

# Unity build: gtest's, JSON's, fmt's and Asio's templates are instantiated
# (and, in the libraries, optimized) once per batch of files instead of once
# per file. A batch sees every file it holds as a header of the first one:
# g++ then warns about coroutine frames holding a file-local type
# (-Wsubobject-linkage), which the few coroutines concerned silence in place.
function(qel_unity target batch)
  if(QEL_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# Checks that each header compiles on its own, first in a file of its own
# (and again, for its include guard). A header that a source file compiled
# on its own includes first is checked by that file's compile; the others
# (test fixtures, header-only pieces, and in a unity build every header of a
# batched target) get a file of their own here, built without optimization
# or debug info whatever the build type: CI builds them too, at a fraction
# of its time. SOURCES: the files compiled on their own (none of a target
# built in unity batches, where each file is seen only beside the others).
function(qel_header_check target base)
  cmake_parse_arguments(H "" "" "HEADERS;SOURCES;DEPS" ${ARGN})
  set(covered)
  foreach(source IN LISTS H_SOURCES)
    file(STRINGS ${source} first REGEX "^#include" LIMIT_COUNT 1)
    if(first MATCHES "^#include \"([^\"]+)\"")
      get_filename_component(dir ${source} DIRECTORY)
      list(APPEND covered ${dir}/${CMAKE_MATCH_1} ${base}/${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(sources)
  foreach(header IN LISTS H_HEADERS)
    if(header IN_LIST covered)
      continue()
    endif()
    file(RELATIVE_PATH rel ${base} ${header})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${rel}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${rel}\"\n#include \"${rel}\"\n")
    list(APPEND sources ${source})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE ${base})
  target_link_libraries(${target} PRIVATE ${H_DEPS})
  target_compile_options(${target} PRIVATE -O0 -g0)
endfunction()

function(qel_module)
  cmake_parse_arguments(M "" "NAME" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cc$|/testing/")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cc$|/testing/")

  if(lib_sources)
    add_library(${M_NAME} STATIC ${lib_sources})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    qel_unity(${M_NAME} ${QEL_UNITY_LIB_BATCH})
  else()
    # Header-only so far.
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} INTERFACE ${M_PUBLIC_DEPS} ${M_PRIVATE_DEPS})
  endif()

  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
  set(alone ${all_sources})
  if(QEL_UNITY)
    set(alone)
  endif()
  qel_header_check(${M_NAME}-headers ${CMAKE_CURRENT_SOURCE_DIR}/src HEADERS ${headers}
    SOURCES ${alone} DEPS ${M_NAME} ${M_PRIVATE_DEPS} ${M_TEST_DEPS} GTest::gtest)

  if(test_sources)
    add_executable(${M_NAME}-tests ${test_sources})
    target_link_libraries(${M_NAME}-tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main)
    qel_test_build(${M_NAME}-tests)
    include(GoogleTest)
    # Test names are gtest's own (named rows of a table included), never a
    # printed parameter value: stable from build to build.
    gtest_discover_tests(${M_NAME}-tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "QEL_NTP_SERVER=off")
  endif()
endfunction()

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
# per file.
function(qel_unity target batch)
  if(QEL_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ takes every file a batch includes for a header shared between
      # programs and warns when its types hold a lambda or a file-local type
      # (a coroutine frame, say); in a batch no other unit sees them.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      # g++ 12 pairs Asio's coroutine-frame allocator with the wrong delete
      # depending on what it inlined, and a batch changes that: any coroutine
      # may be warned about (-Wmismatched-new-delete), not just the two long
      # ones that silence it. The frame is allocated and freed by the same
      # awaitable_frame_base operators.
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endif()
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

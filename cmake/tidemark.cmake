# Build helpers shared by every folder: warnings, sanitizers, and one helper
# per kind of target.

# ccache, when the machine has it, serves a rebuild of unchanged sources (a
# second build directory, a branch switched back) from its cache.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TIDEMARK_CCACHE ccache)
  if(TIDEMARK_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${TIDEMARK_CCACHE})
  endif()
endif()

if(TIDEMARK_SANITIZE)
  string(REPLACE ";" "," _tidemark_sanitizers "${TIDEMARK_SANITIZE}")
  add_compile_options(-fsanitize=${_tidemark_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_tidemark_sanitizers})
endif()

# Warnings for the project's own targets.
# GCC 12 takes the sized operator delete of Asio's coroutine frames for a
# mismatch with their operator new (a known false positive), so that one
# warning is off wherever awaitable coroutines are compiled.
function(tidemark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# Tests that exercise concurrent code; the ThreadSanitizer build runs only these.
add_custom_target(concurrency_tests)

# Every test executable compiles GoogleTest, the standard library and most of
# them Asio before a line of its own: those headers are parsed once, into one
# precompiled header that every test reuses. Reuse needs the same flags, so
# the tests all get the settings that the service's libraries pass on: Asio's,
# and hiredis's large-file one (the default on 64-bit machines).
set(TIDEMARK_TEST_DEFINITIONS BOOST_ASIO_NO_DEPRECATED _FILE_OFFSET_BITS=64)
if(TIDEMARK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  add_library(tidemark-test-pch STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_compile_definitions(tidemark-test-pch PRIVATE ${TIDEMARK_TEST_DEFINITIONS})
  target_link_libraries(tidemark-test-pch PRIVATE Boost::headers GTest::gtest GTest::gmock)
  tidemark_warnings(tidemark-test-pch)
  target_precompile_headers(tidemark-test-pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
    <thread> <utility> <variant> <vector>
    <gtest/gtest.h> <gmock/gmock.h>
    <boost/asio/as_tuple.hpp> <boost/asio/buffer.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp> <boost/asio/local/stream_protocol.hpp>
    <boost/asio/ip/tcp.hpp> <boost/beast/core/flat_buffer.hpp> <boost/beast/websocket.hpp>)
endif()

# tidemark_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [CONCURRENT])
# One GoogleTest executable, registered with CTest under its name.
function(tidemark_add_test name)
  if(NOT TIDEMARK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CONCURRENT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tidemark_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    Boost::headers)
  target_compile_definitions(${name} PRIVATE ${TIDEMARK_TEST_DEFINITIONS})
  target_precompile_headers(${name} REUSE_FROM tidemark-test-pch)
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(T_CONCURRENT)
    list(APPEND labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# tidemark_add_tests_in(DIR [LIBS lib...] [CONCURRENT test...] [INTEGRATION test...])
# One test executable per <dir>/*_test.cpp, named after the file; those named
# fault_* are labelled fault, those named exe_* integration. A test for which
# the variable TIDEMARK_TEST_LIBS_<name> is set links those libraries instead
# of LIBS: the ThreadSanitizer build then compiles only what its tests need.
function(tidemark_add_tests_in dir)
  cmake_parse_arguments(T "" "" "LIBS;CONCURRENT;INTEGRATION" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(flags)
    set(labels unit)
    if(name IN_LIST T_CONCURRENT)
      set(flags CONCURRENT)
    endif()
    if(name IN_LIST T_INTEGRATION)
      set(labels integration)
    endif()
    # fault_*_test: hostile input and exhausted resources against the real
    # executables; scripts/test runs them with the rest.
    if(name MATCHES "^fault_")
      set(labels fault)
    endif()
    # exe_*_test: features checked through the real executables.
    if(name MATCHES "^exe_")
      set(labels integration)
    endif()
    set(libs ${T_LIBS})
    if(DEFINED TIDEMARK_TEST_LIBS_${name})
      set(libs ${TIDEMARK_TEST_LIBS_${name}})
    endif()
    tidemark_add_test(${name} SOURCES ${src} LIBS ${libs} LABELS ${labels} ${flags})
  endforeach()
endfunction()

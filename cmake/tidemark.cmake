# Build helpers shared by every folder: warnings, sanitizers, and one helper
# per kind of target.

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

# tidemark_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [CONCURRENT])
# One GoogleTest executable, registered with CTest under its name.
function(tidemark_add_test name)
  if(NOT TIDEMARK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CONCURRENT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tidemark_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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
# fault_* are labelled fault, those named exe_* integration.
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
    tidemark_add_test(${name} SOURCES ${src} LIBS ${T_LIBS} LABELS ${labels} ${flags})
  endforeach()
endfunction()

# Unity builds: the sources of one target compile together, a batch at a
# time, so that a batch loads the precompiled header and instantiates the
# templates its files share once rather than once per file. Names at file
# scope (anonymous namespaces, statics, macros) are then shared by the batch
# and must not repeat within a target.
option(KALVENTO_UNITY "Compile each target's sources together" ON)
# Small batches: a whole target in one batch is one long compile that the
# other cores wait for, and one edited file recompiles all of it.
set(KALVENTO_UNITY_BATCH 6 CACHE STRING "Sources per unity batch (0: a whole target)")

# Settings every target of ours takes: unity batches.
function(kalvento_target_defaults name)
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${KALVENTO_UNITY}
    UNITY_BUILD_BATCH_SIZE ${KALVENTO_UNITY_BATCH}
    UNITY_BUILD_MODE BATCH)
  # g++ warns when a header's template holds a type from an anonymous
  # namespace outside the main file; in a unity batch every source is
  # outside the main file, so the warning says nothing there.
  if(KALVENTO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kalvento_test_paths(TARGET NAME PATH ...): defines each NAME as PATH relative
# to the target's executable (testing/build_path.h turns it back), so that no
# compile names the checkout's folder. PATH may be a generator expression.
function(kalvento_test_paths target)
  set(definitions "")
  while(ARGN)
    list(POP_FRONT ARGN macro path)
    list(APPEND definitions "${macro}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# drovane_library(NAME SOURCES ... [DEPS ...])
#   One static library per kernel package; include paths are rooted at core/Drovane.
function(drovane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/Drovane)
  target_link_libraries(${name} PUBLIC ${A_DEPS} kalvento_asio_defs fmt::fmt)
  target_precompile_headers(${name} REUSE_FROM kalvento_pch)
  kalvento_target_defaults(${name})
endfunction()

# drovane_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   One test executable; its cases are registered with CTest at test time.
function(drovane_test name)
  if(NOT KALVENTO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock kalvento_test_main)
  target_compile_options(${name} PRIVATE ${KALVENTO_TEST_FLAGS})
  target_precompile_headers(${name} REUSE_FROM kalvento_test_pch)
  kalvento_target_defaults(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing is one start of the binary; a sanitizer build on a loaded
    # machine takes longer than the default 5 s to start, and a failed
    # listing stops the whole run.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
endfunction()

# drovane_bench(NAME SOURCES ... [DEPS ...])
function(drovane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_precompile_headers(${name} REUSE_FROM kalvento_pch)
  kalvento_target_defaults(${name})
endfunction()

# Shared precompiled headers: the std, fmt and Asio declarations nearly every file uses.
set(KALVENTO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>)
add_library(kalvento_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(kalvento_pch PUBLIC kalvento_asio_defs fmt::fmt)
target_precompile_headers(kalvento_pch PUBLIC ${KALVENTO_PCH_HEADERS})

# Test sources: their cost is code generation for coroutine lambdas and debug
# information for it. In the optimised build they compile unoptimised with
# line tables only (backtraces keep files and lines): a fifth less compile
# than -O1, and the work a test drives runs in the library code they link,
# which stays -O2. Sanitizer and debug builds keep their own flags.
set(KALVENTO_TEST_FLAGS "")
if(KALVENTO_SANITIZE STREQUAL "")
  set(KALVENTO_TEST_FLAGS $<$<CONFIG:RelWithDebInfo,Release>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# The tests' precompiled header: the shared set plus GoogleTest and GoogleMock,
# built with the tests' flags so that it fits every test target.
if(KALVENTO_TESTS)
  add_library(kalvento_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kalvento_test_pch PUBLIC kalvento_asio_defs fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(kalvento_test_pch PRIVATE ${KALVENTO_TEST_FLAGS})
  target_precompile_headers(kalvento_test_pch PUBLIC ${KALVENTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

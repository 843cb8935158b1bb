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

# kalvento_code_order_sections(TARGET): every library of our own that TARGET
# links, however deep, compiles each function into a section of its own, so
# that the link can lay the code out in run order. Only those libraries:
# tests, the app and the shared precompiled headers keep their flags, and
# with them their cached objects.
function(kalvento_code_order_sections name)
  if(NOT KALVENTO_CODE_ORDER_LINK)
    return()
  endif()
  set(pending ${name})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen OR current MATCHES "_pch$")
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "EXECUTABLE")
      set_property(TARGET ${current} APPEND PROPERTY COMPILE_OPTIONS -ffunction-sections)
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(links)
        foreach(link IN LISTS links)
          # Generator expressions name configurations or build interfaces;
          # the core's own libraries are named plainly.
          if(NOT link MATCHES "^\\$<")
            list(APPEND pending ${link})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
endfunction()

# kalvento_split_debug(TARGET): the line tables and the symbol table move to
# TARGET's file plus ".debug" beside it, where gdb finds them through the
# debug link. The launcher hashes the core, the host and the app library on
# every privileged start, and these tables are most of each file. Sanitizer
# builds keep them in place for their reports.
function(kalvento_split_debug name)
  if(NOT KALVENTO_SANITIZE STREQUAL "" OR NOT CMAKE_OBJCOPY
     OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    return()
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${name}> $<TARGET_FILE_NAME:${name}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=$<TARGET_FILE_NAME:${name}>.debug
            $<TARGET_FILE_NAME:${name}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    VERBATIM)
endfunction()

# The batch files are our own rather than CMake's: CMake's include each
# source by its absolute path, so a batch reads differently in every checkout
# and ccache's direct mode never matches one cached in another folder (CI's
# fresh clone preprocesses every batch again). Ours include their sources
# relative to the batch file. The batches are the ones CMake would make: per
# language, in source order, UNITY_BUILD_BATCH_SIZE at a time, leaving out
# what CMake leaves out. A batch file is rewritten only when its text changes,
# so configuring again rebuilds nothing.
function(_kalvento_unity_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kalvento_unity_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target's C and C++ sources as full paths, in order, in
# <out>_C and <out>_CXX; with BATCHED, only those CMake would batch.
function(_kalvento_unity_sources target out)
  cmake_parse_arguments(A "BATCHED" "" "" ${ARGN})
  set(files_C "")
  set(files_CXX "")
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    set(sources "")
  endif()
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()  # known only at generation: compiles on its own
    endif()
    if(IS_ABSOLUTE "${source}")
      set(path "${source}")
    elseif(EXISTS "${source_dir}/${source}" OR NOT EXISTS "${binary_dir}/${source}")
      set(path "${source_dir}/${source}")
    else()
      set(path "${binary_dir}/${source}")
    endif()
    cmake_path(NORMAL_PATH path)
    get_source_file_property(language "${path}" TARGET_DIRECTORY ${target} LANGUAGE)
    if(NOT language)
      cmake_path(GET path EXTENSION LAST_ONLY ext)
      string(SUBSTRING "${ext}" 1 -1 ext)
      if(ext IN_LIST CMAKE_CXX_SOURCE_FILE_EXTENSIONS)
        set(language CXX)
      elseif(ext IN_LIST CMAKE_C_SOURCE_FILE_EXTENSIONS)
        set(language C)
      endif()
    endif()
    if(NOT language STREQUAL "C" AND NOT language STREQUAL "CXX")
      continue()
    endif()
    # What CMake leaves out of its batches: sources asked to stay out, those
    # not compiled, and those with flags of their own.
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY EXTERNAL_OBJECT)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(NOT value STREQUAL "NOTFOUND")
        set(alone TRUE)
      endif()
    endforeach()
    if(NOT (alone AND A_BATCHED) AND NOT path IN_LIST files_${language})
      list(APPEND files_${language} "${path}")
    endif()
  endforeach()
  set(${out}_C "${files_C}" PARENT_SCOPE)
  set(${out}_CXX "${files_CXX}" PARENT_SCOPE)
endfunction()

# Writes the target's batches of FILES_C and FILES_CXX and compiles them in
# place of CMake's.
function(_kalvento_unity_write target)
  cmake_parse_arguments(A "" "" "FILES_C;FILES_CXX" ${ARGN})
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir "${binary_dir}/${target}_unity")
  set(written "")
  foreach(language C CXX)
    list(LENGTH A_FILES_${language} count)
    if(count EQUAL 0)
      continue()
    endif()
    set(per_batch ${size})
    if(NOT per_batch OR per_batch LESS_EQUAL 0)
      set(per_batch ${count})
    endif()
    if(language STREQUAL "C")
      set(suffix "c.c")
    else()
      set(suffix "cxx.cxx")
    endif()
    set(batch 0)
    set(content "")
    set(in_batch 0)
    set(left ${count})
    foreach(path IN LISTS A_FILES_${language})
      file(RELATIVE_PATH include "${dir}" "${path}")
      string(APPEND content "#include \"${include}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      math(EXPR left "${left} - 1")
      if(in_batch EQUAL per_batch OR left EQUAL 0)
        set(file "${dir}/unity_${batch}_${suffix}")
        set(old "")
        if(EXISTS "${file}")
          file(READ "${file}" old)
        endif()
        if(NOT old STREQUAL content)
          file(WRITE "${file}" "${content}")
        endif()
        list(APPEND written "${file}")
        math(EXPR batch "${batch} + 1")
        set(content "")
        set(in_batch 0)
      endif()
    endforeach()
  endforeach()
  # Batches left from an earlier configure with more sources.
  file(GLOB stale "${dir}/unity_*_c.c" "${dir}/unity_*_cxx.cxx")
  list(REMOVE_ITEM stale ${written})
  if(stale)
    file(REMOVE ${stale})
  endif()
  # __FILE__ and the line tables of a batched source would read
  # <batch dir>/../../<source>; these maps make them its path in the source
  # tree again, whether the compiler is given the batch by its absolute path
  # or, through CCACHE_BASEDIR, relative to the build folder.
  file(RELATIVE_PATH to_root "${dir}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/$" "" to_root "${to_root}")
  file(RELATIVE_PATH dir_from_build "${CMAKE_BINARY_DIR}" "${dir}")
  target_sources(${target} PRIVATE ${written})
  set_source_files_properties(${written} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "-ffile-prefix-map=${dir}/${to_root}/=;-ffile-prefix-map=${dir_from_build}/${to_root}/="
    SKIP_AUTOGEN ON)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endfunction()

function(kalvento_write_unity_batches)
  _kalvento_unity_targets(${PROJECT_SOURCE_DIR} targets)
  # Every target's sources first: a source shared by two targets of one
  # folder is one source file to CMake, and marking it included (below) for
  # the first would hide it from the second.
  set(ours "")
  set(plain "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(mode ${target} UNITY_BUILD_MODE)
    get_target_property(binary_dir ${target} BINARY_DIR)
    if(unity AND (NOT mode OR mode STREQUAL "BATCH"))
      foreach(unsupported UNITY_BUILD_CODE_BEFORE_INCLUDE UNITY_BUILD_CODE_AFTER_INCLUDE UNITY_BUILD_UNIQUE_ID)
        get_target_property(value ${target} ${unsupported})
        if(value)
          message(FATAL_ERROR "${target}: the unity batch writer does not handle ${unsupported}")
        endif()
      endforeach()
      _kalvento_unity_sources(${target} files_${target} BATCHED)
      list(APPEND ours ${target})
    else()
      # Compiled without our batches (CMake's own groups, or no unity build).
      _kalvento_unity_sources(${target} files)
      foreach(path IN LISTS files_C files_CXX)
        list(APPEND plain "${binary_dir}|${path}")
        set(plain_user_${path} ${target})
      endforeach()
    endif()
  endforeach()
  foreach(target IN LISTS ours)
    _kalvento_unity_write(${target} FILES_C ${files_${target}_C} FILES_CXX ${files_${target}_CXX})
  endforeach()
  foreach(target IN LISTS ours)
    get_target_property(binary_dir ${target} BINARY_DIR)
    foreach(path IN LISTS files_${target}_C files_${target}_CXX)
      if("${binary_dir}|${path}" IN_LIST plain)
        message(FATAL_ERROR "${path} is in a unity batch of ${target} and compiles on its own in "
          "${plain_user_${path}}, a target of the same folder: the two need the same unity setting")
      endif()
    endforeach()
    if(files_${target}_C OR files_${target}_CXX)
      set_source_files_properties(${files_${target}_C} ${files_${target}_CXX} TARGET_DIRECTORY ${target}
        PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
endfunction()
# After every folder has made its targets and Qt's finalizers have added
# their generated sources.
option(KALVENTO_RELATIVE_UNITY "Unity batches that include their sources relative to the batch" ON)
if(KALVENTO_RELATIVE_UNITY)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kalvento_write_unity_batches)
endif()

# kalvento_test_paths(TARGET NAME PATH ...): defines each NAME as PATH relative
# to the target's executable (testing/build_path.h turns it back), so that no
# compile names the checkout's folder. PATH may be a generator expression.
function(kalvento_test_paths target)
  if(NOT KALVENTO_TESTS AND NOT TARGET ${target})
    return()
  endif()
  set(definitions "")
  while(ARGN)
    list(POP_FRONT ARGN macro path)
    list(APPEND definitions "${macro}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# The kind of the core's own libraries. Sanitizer builds make them shared:
# linked statically, each of the two hundred test programs carried its own
# instrumented copy of the core, and the address-sanitizer build outgrew the
# disk at half its steps. Every library the core's shared ones link is shared
# as well, so no code or state is copied into two of them.
if(KALVENTO_SANITIZE STREQUAL "")
  set(KALVENTO_LIBRARY_TYPE STATIC)
else()
  set(KALVENTO_LIBRARY_TYPE SHARED)
endif()

# drovane_library(NAME SOURCES ... [DEPS ...])
#   One library per kernel package (KALVENTO_LIBRARY_TYPE); include paths are rooted at core/Drovane.
function(drovane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${KALVENTO_LIBRARY_TYPE} ${A_SOURCES})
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

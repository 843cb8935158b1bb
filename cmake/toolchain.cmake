# Compiler cache, linker and warnings, applied to every target of ours.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Every file is compiled with a precompiled header: ccache caches such
  # compiles only when it may ignore the header's own macros and time stamps
  # (the .gch is always newer than the compile that follows it), and, with
  # g++, only when the preprocessed text names the .gch it stands for.
  # Paths under the source tree are hashed relative to it and the working
  # directory is left out, so a fresh clone in another folder (CI) reuses what
  # an earlier build cached.
  set(kalvento_ccache ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${kalvento_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kalvento_ccache})
  add_compile_options(-fpch-preprocess)
endif()

# Sources compile by their absolute path, so __FILE__ (every GoogleTest
# assertion) and the line tables would name the checkout's folder and no
# other clone could reuse a cached object. Paths are kept relative to the
# source tree instead (unity batches add their own map, cmake/targets.cmake).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  # mold would lay every function out in input order; like GNU ld, keep the
  # static initialisers (.text.startup), the cold split-off parts
  # (.text.unlikely) and the exit code each together. Spread over the text,
  # each translation unit's initialiser made the kernel map 64 KiB of code
  # around it at start: about 6 MiB of a small core's resident memory.
  add_link_options(-fuse-ld=mold LINKER:-z,keep-text-section-prefix)
endif()

# The core's run-order link (core/CMakeLists.txt) needs lld, which takes an
# order file; mold does not. Only optimised builds without sanitizers take it.
set(KALVENTO_CODE_ORDER_LINK OFF)
if(KALVENTO_CODE_ORDER AND KALVENTO_SANITIZE STREQUAL ""
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  find_program(LLD_PROGRAM ld.lld)
  if(LLD_PROGRAM)
    set(KALVENTO_CODE_ORDER_LINK ON)
  endif()
endif()

# The optimised build keeps line tables only: backtraces, profiles and
# sanitizer reports keep their files and lines, while full debug information
# (about a fifth of a library file's compile time) is the debug preset's.
if(KALVENTO_SANITIZE STREQUAL "")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
else()
  # Line tables are all a sanitizer's stack needs; full debug information
  # made an address-sanitizer build of the core's tests outgrow the disk.
  add_compile_options(-g1)
endif()

add_compile_options(-Wall -Wextra)
# Coroutine frames in Asio trigger this false positive on g++ 12.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)

if(KALVENTO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KALVENTO_POISON_BUFFERS=1)
elseif(KALVENTO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT KALVENTO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown KALVENTO_SANITIZE: ${KALVENTO_SANITIZE}")
endif()

# The fuzz preset builds the whole core with clang and libFuzzer's coverage,
# for harnesses that run the core's own request handling. Clang 16 implements
# what libstdc++'s <expected> needs but does not announce it yet.
if(KALVENTO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(KALVENTO_POISON_BUFFERS=1)
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
# Boost.URL is a compiled library of its own.
find_package(boost_url 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# libarchive: the dashboard archives (zip, tar.gz) and the core packages (gzip).
find_package(LibArchive 3 REQUIRED)
# libsodium: XChaCha20-Poly1305 and the ChaCha20 stream forms OpenSSL lacks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
# RE2: the GeoSite lists' regular expressions; libmaxminddb: the MMDB databases.
pkg_check_modules(RE2 REQUIRED re2)
pkg_check_modules(MAXMINDDB REQUIRED libmaxminddb)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET GLOBAL libnftables)
# nettle: the KCP tunnel's block ciphers; snappy: its compressed stream; zlib:
# its packets' CRC-32.
find_package(ZLIB REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET GLOBAL snappy)
# Linked by their libraries alone: re2's -pthread compile flag would make the
# shared precompiled headers unusable (threads come from Threads::Threads).
add_library(kalvento_re2 INTERFACE)
target_link_libraries(kalvento_re2 INTERFACE ${RE2_LINK_LIBRARIES} Threads::Threads)
add_library(kalvento_maxminddb INTERFACE)
target_include_directories(kalvento_maxminddb INTERFACE ${MAXMINDDB_INCLUDE_DIRS})
target_link_libraries(kalvento_maxminddb INTERFACE ${MAXMINDDB_LINK_LIBRARIES})
if(KALVENTO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KALVENTO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is compiled once (asio_impl.cpp); everything else sees declarations only.
add_library(kalvento_asio_defs INTERFACE)
target_compile_definitions(kalvento_asio_defs INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(kalvento_asio_defs INTERFACE Boost::headers Threads::Threads)

# The headers of pkg-config libraries the code opens when first used rather
# than links (their include directories and compile options), as one target.
function(kalvento_headers_only name)
  add_library(${name} INTERFACE IMPORTED)
  foreach(lib ${ARGN})
    foreach(prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_OPTIONS)
      get_target_property(value ${lib} ${prop})
      if(value)
        set_property(TARGET ${name} APPEND PROPERTY ${prop} "${value}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Every dependency comes from a Debian 12 package (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
# cpp-httplib: its pkg-config file carries the TLS and compression switches the library was
# built with, which its header must see alike.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Standalone Asio is header-only; the package ships no CMake config.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio decides between aligned_alloc/free and operator new/delete
# by a libstdc++ macro that is defined only once a standard header has been included, so a source
# that includes Asio first frees with one pair what another allocated with the other (an ODR
# violation that AddressSanitizer reports as alloc-dealloc-mismatch). One choice for all sources.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                          ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)

# The tests and benchmarks need packages that building and running the programs does not
# (scripts/setup --tests). Without them the programs still build; scripts/test configures the
# tree again once they are installed (VARNEL_TEST_TOOLS_MISSING).
set(VARNEL_TESTS_ENABLED ${VARNEL_BUILD_TESTS})
set(VARNEL_BENCH_ENABLED ${VARNEL_BUILD_BENCH})
if(VARNEL_BUILD_TESTS OR VARNEL_BUILD_BENCH)
  find_package(GTest)
  if(VARNEL_BUILD_BENCH)
    find_package(benchmark)
  endif()
  if(NOT GTest_FOUND OR (VARNEL_BUILD_BENCH AND NOT benchmark_FOUND))
    message(STATUS "GoogleTest or Google Benchmark is not installed: building the programs only "
                   "(scripts/setup --tests installs them)")
    set(VARNEL_TESTS_ENABLED OFF)
    set(VARNEL_BENCH_ENABLED OFF)
    set(VARNEL_TEST_TOOLS_MISSING ON CACHE INTERNAL "")
  else()
    set(VARNEL_TEST_TOOLS_MISSING OFF CACHE INTERNAL "")
  endif()
endif()

# Real libFuzzer builds of every fuzz target (-DVARNEL_LIBFUZZER=ON; scripts/fuzz): the whole
# library and stack compiled by clang with coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, against the same libstdc++ and system libraries (fmt, protobuf) as
# the normal build. Only the fuzz targets are built (target `fuzz_targets`).
#
# It needs clang 19 (Debian 12 has it): clang 16 lacks deduction for aggregates (our
# `Overloaded{...}` visitors) and reads libstdc++ 12's <expected> only with its feature macros
# forced.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  message(FATAL_ERROR "VARNEL_LIBFUZZER needs clang 19 or later, for example CXX=clang++-19")
endif()
# Asio recognises coroutine support only by GCC's or libc++'s macros, so with clang and
# libstdc++ it is told.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
set(VARNEL_SANITIZE ON CACHE BOOL "" FORCE)
set(VARNEL_BUILD_FUZZ ON CACHE BOOL "" FORCE)
set(VARNEL_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(VARNEL_BUILD_BENCH OFF CACHE BOOL "" FORCE)

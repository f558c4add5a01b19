# Real libFuzzer builds of every fuzz target (-DVARNEL_LIBFUZZER=ON; scripts/fuzz): the whole
# library and stack compiled by clang with coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, against the same libstdc++ and system libraries (fmt, protobuf) as
# the normal build. Only the fuzz targets are built (target `fuzz_targets`).
#
# clang 16 compiles libstdc++ 12's <expected> and Asio's coroutines once told what it supports:
# libstdc++ offers <expected> only for __cpp_concepts >= 202002 (clang 16 implements what it
# needs but reports 201907), and Asio recognises coroutine support only by GCC's or libc++'s
# macros.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VARNEL_LIBFUZZER needs clang with libFuzzer, for example CXX=clang++-16")
endif()
add_compile_definitions(__cpp_concepts=202002L ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined)
set(VARNEL_SANITIZE ON CACHE BOOL "" FORCE)
set(VARNEL_BUILD_FUZZ ON CACHE BOOL "" FORCE)
set(VARNEL_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(VARNEL_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# Real libFuzzer builds of the p2p core's fuzz targets (-DVARNEL_LIBFUZZER=ON; scripts/fuzz).
#
# A build of its own, configured with clang and libc++: clang cannot compile libstdc++ 12's
# <expected>, and the C++ libraries of the normal build (fmt, protobuf) are built for libstdc++,
# so this build compiles just the core sources these targets need. Each target is fuzz_NAME, as
# in the normal build (fuzz/CMakeLists.txt), with fuzz/corpus/NAME as its seeds.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VARNEL_LIBFUZZER needs clang with libc++, for example CXX=clang++-16")
endif()

set(FUZZ_CORE_SOURCES
    error.cpp identity.cpp key_message.cpp multiaddr.cpp multibase.cpp multistream.cpp
    openssl_key.cpp peer_id.cpp sha256.cpp varint.cpp)
list(TRANSFORM FUZZ_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/p2p/src/core/)
add_library(p2p_core_fuzz STATIC ${FUZZ_CORE_SOURCES})
target_include_directories(p2p_core_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/p2p/include
                           PRIVATE ${CMAKE_SOURCE_DIR}/p2p/src)
# libc++ 16 has no operator<=> for std::vector yet: the ordering of PeerId and Multiaddr is
# unavailable here, which the targets do not use.
target_compile_options(p2p_core_fuzz PUBLIC -stdlib=libc++ -fno-omit-frame-pointer
                       -fsanitize=fuzzer-no-link,address,undefined -Wno-defaulted-function-deleted)
target_link_options(p2p_core_fuzz PUBLIC -stdlib=libc++ -fsanitize=address,undefined)
target_link_libraries(p2p_core_fuzz PUBLIC asio OpenSSL::Crypto)

foreach(name frame key multiaddr_bytes multiaddr_text multistream)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  # Debian builds clang's libFuzzer runtime against libstdc++, which the targets then need beside
  # libc++ (the two do not clash). Named by file: clang turns -lstdc++ into -lc++ here.
  target_link_libraries(fuzz_${name} PRIVATE p2p_core_fuzz -l:libstdc++.so.6)
endforeach()

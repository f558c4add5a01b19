# varnel_add_tests(DIR <dir> LIBS <libs...> [INCLUDES <dirs...>] [LABELS <labels...>])
# Every <dir>/*_test.cpp becomes its own GoogleTest executable, so one module's tests build
# and run without the others.
include(GoogleTest)
function(varnel_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;INCLUDES;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(test_source ${test_sources})
    get_filename_component(test_name ${test_source} NAME_WE)
    add_executable(${test_name} ${test_source})
    target_link_libraries(${test_name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${test_name} PRIVATE ${ARG_INCLUDES})
    target_compile_definitions(${test_name} PRIVATE
      VARNEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VARNEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
      VARNEL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    set(props)
    if(ARG_LABELS)
      set(props PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 ${props})
  endforeach()
endfunction()

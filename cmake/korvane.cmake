# Where the programs live on a client host; the tests' sandbox mounts its own tree here.
set(KR_INSTALL_BIN /opt/korvane/bin)

# Test executables: every source file directly in a tests/<unit>/ folder whose name ends in
# _test.cpp becomes one GoogleTest program, run by CTest inside the private sandbox.
set(KR_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh)

function(kr_add_test_dir unit)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${unit}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} kr_test_harness GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${target} COMMAND ${KR_SANDBOX} ${CMAKE_BINARY_DIR} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()

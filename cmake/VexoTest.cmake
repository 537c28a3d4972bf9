# The emulator that runs the target's programs in the cross build ("qemu-arm -L /"; empty in a
# native build), as one command line. Every test has it as VEXO_EMULATOR, for the programs it
# starts itself; the sandbox and the appliance kit start cross-built programs through it too.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VEXO_EMULATOR)

# vexo_add_test(NAME SOURCES src... [LIBS lib...] [STATIC])
# One GoogleTest executable per test file; each test case becomes a ctest test, labelled with
# the top directory it lives in (base, ha, devices, vault, updater, launcher, testing), so
# `ctest -L ha` runs one library's tests.
function(vexo_add_test name)
  cmake_parse_arguments(T "STATIC" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # vexo_test_support: the project's shared test helpers (testing/support).
  target_link_libraries(${name} PRIVATE ${T_LIBS} vexo_test_support GTest::gtest
                        GTest::gtest_main Threads::Threads)
  if(T_STATIC)
    target_link_options(${name} PRIVATE -static)
  endif()
  target_compile_definitions(${name} PRIVATE VEXO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VEXO_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             VEXO_EMULATOR="${VEXO_EMULATOR}")
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" label "${where}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

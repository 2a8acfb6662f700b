# GoogleTest for the tests: Debian's build for the build machine, or, in a cross build, built here
# from the sources Debian's googletest package installs under /usr/src/googletest.

if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    return()
endif()

set(QUORVEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest
    CACHE PATH "GoogleTest's sources for cross builds")
if(NOT EXISTS ${QUORVEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QUORVEL_GOOGLETEST_SOURCE_DIR} (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # Windows threads, not MinGW's pthreads
add_subdirectory(${QUORVEL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own code is compiled without our warnings-as-errors.
foreach(target gtest gtest_main)
    target_compile_options(${target} PRIVATE -w)
endforeach()

include(GoogleTest)
# The test lists are read when ctest runs, through the emulator: building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
# Every executable started through the emulator pays Wine's start-up first.
set(QUORVEL_EMULATOR_START_TIMEOUT 120)
# One seam for the cross build: each gtest_discover_tests call waits as long as Wine may need.
function(gtest_discover_tests target)
    _gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${QUORVEL_EMULATOR_START_TIMEOUT} ${ARGN})
endfunction()

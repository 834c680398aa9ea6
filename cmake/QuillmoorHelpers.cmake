# Shared helpers for the per-folder CMakeLists files.

# quillmoor_add_gtest(NAME SOURCES... LIBS ... [LABELS ...])
# One GoogleTest executable registered with CTest; every test gets a time-out
# so nothing can hang the suite.
function(quillmoor_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUILLMOOR_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # Test sources are most of the compile time; the code under test keeps the build type's flags.
  target_compile_options(${name} PRIVATE ${QUILLMOOR_TEST_COMPILE_OPTIONS})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUILLMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QUILLMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# quillmoor_add_fuzzer(NAME SOURCES... LIBS ...)
# A libFuzzer target, built only by the fuzz preset (clang). The name must
# start with fuzz_ : scripts/test runs every build-fuzz/bin/fuzz_* for a bounded time.
function(quillmoor_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUILLMOOR_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# quillmoor_add_python_e2e_test(NAME SCRIPT [SEARCH_PATH DIR...])
# A Python test that drives the real programs through the quillmoor library
# (python/): the machine's launcher blocks make it hold the lock; exit 77 skips.
function(quillmoor_add_python_e2e_test name script)
  cmake_parse_arguments(ARG "" "" "SEARCH_PATH" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(path ${PROJECT_SOURCE_DIR}/python ${ARG_SEARCH_PATH})
  string(REPLACE ";" ":" path "${path}")
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 150
    LABELS e2e
    RESOURCE_LOCK quillmoor_shm
    SKIP_RETURN_CODE 77
    ENVIRONMENT "QUILLMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PYTHONPATH=${path};QT_QPA_PLATFORM=offscreen;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# The precompiled header of the libraries; the tests' one adds the test framework.
set(PELKAR_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map>
    <memory> <functional>)
# The optimisation of the tests' own code in the sanitizer (Debug) build.
set(PELKAR_TEST_OPT $<$<CONFIG:Debug>:-O0>)

# pelkar_library(<folder> [DEPS <targets>...] [NO_UNITY])
# Builds src/<folder>/**/*.cpp (subfolders show a folder's parts) into the static library
# pelkar_<folder>. Headers are included as "<folder>/<sub>/<file>.h" from the src/ root.
function(pelkar_library folder)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  set(target pelkar_${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${PELKAR_WARNINGS} ${PELKAR_LIBRARY_OPT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # Batches of files compile as one: the templates they share (JSON, format, containers) are
  # instantiated and their debug information written once per batch instead of once per
  # file, which more than halves a cold build. Names private to a file must therefore be
  # unique within its folder.
  # NO_UNITY: a folder whose files still share private names.
  if(NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${PELKAR_UNITY}
                                               UNITY_BUILD_BATCH_SIZE ${PELKAR_UNITY_BATCH})
  endif()
  if(folder STREQUAL "base")
    target_precompile_headers(${target} PRIVATE ${PELKAR_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM pelkar_base)
  endif()
endfunction()

# The executable the tests start as a peer or a server; empty: this build's own. The
# ThreadSanitizer build, which builds only tests, starts the sanitizer build's.
set(PELKAR_TEST_BIN "" CACHE FILEPATH "The pelkar executable the tests start")

# pelkar_test(<folder> [DEPS <targets>...] [MAIN <source>])
# Builds tests/<folder>/*.cpp into the test binary test_<folder> and registers its cases
# with CTest one by one, so that ctest -j runs them in parallel.
function(pelkar_test folder)
  cmake_parse_arguments(ARG "" "MAIN" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT ARG_MAIN)
    set(ARG_MAIN ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
  endif()
  set(target test_${folder})
  add_executable(${target} ${sources} ${ARG_MAIN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${PELKAR_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} pelkar_testsupport GTest::gtest GTest::gmock)
  target_compile_options(${target} PRIVATE ${PELKAR_TEST_OPT})
  target_precompile_headers(${target} REUSE_FROM pelkar_testsupport)
  # The main stays out of the batches: it is the same file in every binary.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${PELKAR_UNITY}
                                             UNITY_BUILD_BATCH_SIZE ${PELKAR_UNITY_BATCH})
  set_source_files_properties(${ARG_MAIN} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(bin $<TARGET_FILE:pelkar>)
  if(PELKAR_TEST_BIN)
    set(bin ${PELKAR_TEST_BIN})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "PELKAR_BIN=${bin}")
  # A second variable in ENVIRONMENT would be split off as a property name of its own, so the
  # source folder comes as a definition.
  target_compile_definitions(${target} PRIVATE PELKAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# pelkar_bench(<name> [DEPS <targets>...])
# Builds bench/<name>_bench.cpp (plus bench/<name>/*.cpp, if any) into bench_<name>, which
# `make bench` runs. Every benchmark prints its figures beside a reference measured in the
# same run.
function(pelkar_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
  add_executable(bench_${name} ${CMAKE_SOURCE_DIR}/bench/${name}_bench.cpp ${extra}
                 ${CMAKE_SOURCE_DIR}/bench/heap_pages_start.cpp)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(bench_${name} PRIVATE ${PELKAR_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} pelkar_platform benchmark::benchmark)
endfunction()

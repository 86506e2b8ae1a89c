# Shared helpers for the project's CMake files.

# Sets `out` when what `path` declares would reach its neighbours in a unity batch: X11's macros
# (None, Success, Status), its own macros, a using-directive, a `json` that names nlohmann's type
# (the project's quillo::json is a namespace).
function(_quillo_leaks path out)
  file(STRINGS ${path} leaks REGEX "^[ \t]*(#[ \t]*include[ \t]*<(X11|xcb)/|#[ \t]*define[ \t]|using namespace |using json = |using nlohmann::json;)")
  list(FILTER leaks EXCLUDE REGEX "using namespace std::(chrono_)?literals;")
  if(leaks)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# quillo_add_test_suite(NAME name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK name] [NO_UNITY])
# One GoogleTest program; every test in it becomes its own CTest case.
function(quillo_add_test_suite)
  cmake_parse_arguments(T "NO_UNITY" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Test files in batches of a few (NO_UNITY: one by one): each batch instantiates GoogleTest's,
  # fmt's and json's templates once. Files whose file-local names a neighbour also defines or calls
  # are marked SKIP_UNITY_BUILD_INCLUSION where their suite is made (a clash there may compile and
  # pick the other file's function).
  if(NOT T_NO_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(src ${T_SOURCES})
      _quillo_leaks(${src} leaks)
      if(leaks)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quillo_test_support GTest::gmock GTest::gtest_main)
  # One variable only: a second one's ";" would split the property list and shift its pairs (the
  # source folder is compiled into the test support instead).
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QUILLO_APP_DIR=${QUILLO_APP_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Tests that need one fixed resource (a well-known port) run one at a time.
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Precompiled headers. The standard, fmt and nlohmann-json headers (and GoogleTest's in the test
# programs) were parsed again in each of some 500 files; now once per set of flags that decides
# whether GCC may use a precompiled header: position-independent code or not, _REENTRANT (-pthread)
# or not, _OPENMP or not, test program or product. quillo_precompile_headers() gives each C++
# target that links fmt the shared header of its set (REUSE_FROM a small library of that set). A header GCC cannot use
# still works (it is then read as text, with a -Winvalid-pch warning naming the flag that differs).
set(QUILLO_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <limits> <map>
    <memory> <mutex> <optional> <random> <set> <span> <sstream> <string> <string_view> <system_error>
    <thread> <utility> <variant> <vector> <nlohmann/json.hpp> <fmt/format.h>)
set(QUILLO_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(QUILLO_TEST_CODE_OPTIMIZATION $<$<CONFIG:RelWithDebInfo,Release>:-O0>)

# Sets quillo_pch_reentrant when these properties of `target` bring _REENTRANT.
macro(_quillo_pch_reentrant_from target)
  foreach(prop ${ARGN})
    get_target_property(values ${target} ${prop})
    if(values AND ("-pthread" IN_LIST values OR "-D_REENTRANT" IN_LIST values OR "_REENTRANT" IN_LIST values))
      set(quillo_pch_reentrant ON)
    endif()
  endforeach()
endmacro()

# Walks what `item` brings into a compile line: sets quillo_pch_fmt, quillo_pch_test and
# quillo_pch_reentrant in the caller's scope when fmt, GoogleTest or _REENTRANT come in.
function(_quillo_pch_walk item)
  if(NOT TARGET ${item})
    # pkg-config's targets are seen only in their own folder; their flags are in the cache.
    if(item MATCHES "^PkgConfig::(.+)$")
      set(flags ${${CMAKE_MATCH_1}_CFLAGS_OTHER})
      if("-pthread" IN_LIST flags OR "-D_REENTRANT" IN_LIST flags)
        set(quillo_pch_reentrant ON PARENT_SCOPE)
      endif()
    endif()
    # So are OpenMP's (find_package in the model's folder).
    if(item MATCHES "^OpenMP::")
      set(quillo_pch_openmp ON PARENT_SCOPE)
    endif()
    return()
  endif()
  get_target_property(aliased ${item} ALIASED_TARGET)
  if(aliased)
    set(item ${aliased})
  endif()
  get_property(seen GLOBAL PROPERTY _quillo_pch_seen)
  if(item IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _quillo_pch_seen ${item})
  if(item MATCHES "^fmt::")
    set(quillo_pch_fmt ON)
  endif()
  if(item MATCHES "^GTest::")
    set(quillo_pch_test ON)
  endif()
  _quillo_pch_reentrant_from(${item} INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
  if(deps)
    foreach(dep ${deps})
      # Link-only entries bring no compile flags.
      if(NOT dep MATCHES "^\\$<LINK_ONLY:" AND NOT dep MATCHES "^::@")
        _quillo_pch_walk(${dep})
      endif()
    endforeach()
  endif()
  set(quillo_pch_fmt ${quillo_pch_fmt} PARENT_SCOPE)
  set(quillo_pch_test ${quillo_pch_test} PARENT_SCOPE)
  set(quillo_pch_reentrant ${quillo_pch_reentrant} PARENT_SCOPE)
  set(quillo_pch_openmp ${quillo_pch_openmp} PARENT_SCOPE)
endfunction()

# The targets of `dir` and the folders below it.
function(_quillo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _quillo_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The product's files in unity batches too: the files of one target share one compile, which parses
# their headers (GTK, WebKit, httplib, the project's own) once and gives each template one
# instantiation. Kept out: the files whose declarations would leak, and those whose file-local names
# another file of the target spells (cmake/unity_names.py; a clash may compile and call the
# neighbour's function). The target's build checks that again, for files edited since configure.
find_package(Python3 COMPONENTS Interpreter)
function(_quillo_unity_product target)
  get_target_property(dir ${target} SOURCE_DIR)
  if(NOT Python3_Interpreter_FOUND OR dir MATCHES "^${PROJECT_SOURCE_DIR}/(bench|tests)(/|$)")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(candidates "")
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/" OR path MATCHES "^${CMAKE_BINARY_DIR}/")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    _quillo_leaks(${path} leaks)
    if(leaks)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      list(APPEND candidates ${path})
    endif()
  endforeach()
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  set(list_file ${CMAKE_BINARY_DIR}/unity/${target}.sources)
  string(REPLACE ";" "\n" lines "${candidates}")
  file(WRITE ${list_file} "${lines}\n")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_names.py skip ${list_file}
                  OUTPUT_VARIABLE skip OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "unity_names.py failed for ${target}")
  endif()
  foreach(path ${skip})
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    list(REMOVE_ITEM candidates ${path})
  endforeach()
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # In a batch every file is an included one, where GCC warns of a class holding a file-local type
  # (a header's class would be one class in many files); in one compile it is not.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set(stamp ${CMAKE_BINARY_DIR}/unity/${target}.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_names.py check ${stamp} ${candidates}
                     DEPENDS ${candidates} ${PROJECT_SOURCE_DIR}/cmake/unity_names.py
                     COMMENT "Checking the file-local names of ${target}'s unity batches" VERBATIM)
  add_custom_target(${target}_unity_names DEPENDS ${stamp})
  add_dependencies(${target} ${target}_unity_names)
endfunction()

function(quillo_precompile_headers)
  _quillo_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    set_property(GLOBAL PROPERTY _quillo_pch_seen "")
    set(quillo_pch_fmt OFF)
    set(quillo_pch_test OFF)
    set(quillo_pch_reentrant OFF)
    set(quillo_pch_openmp OFF)
    _quillo_pch_reentrant_from(${target} COMPILE_OPTIONS COMPILE_DEFINITIONS)
    get_target_property(deps ${target} LINK_LIBRARIES)
    if(deps)
      foreach(dep ${deps})
        if(NOT dep MATCHES "^::@")
          _quillo_pch_walk(${dep})
        endif()
      endforeach()
    endif()
    # Test code (whatever links GoogleTest) is compiled without optimisation: it is set-up and
    # assertions, and -O2 made it the larger half of a fresh build's compile time. The product it
    # tests keeps -O2.
    if(quillo_pch_test)
      target_compile_options(${target} PRIVATE ${QUILLO_TEST_CODE_OPTIMIZATION})
    else()
      _quillo_unity_product(${target})
    endif()
    # Without fmt's FMT_SHARED the shared header would not fit; such programs are small.
    if(NOT quillo_pch_fmt)
      continue()
    endif()
    set(set_name quillo_pch)
    if(quillo_pch_test)
      string(APPEND set_name _test)
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    # Executables get -fPIE, which is also the compiler's default.
    if(pic AND NOT type STREQUAL "EXECUTABLE")
      string(APPEND set_name _pic)
    endif()
    if(quillo_pch_reentrant)
      string(APPEND set_name _mt)
    endif()
    if(quillo_pch_openmp)
      string(APPEND set_name _omp)
    endif()
    if(NOT TARGET ${set_name})
      set(holder_source ${CMAKE_BINARY_DIR}/pch/${set_name}.cpp)
      file(WRITE ${holder_source} "// Holds the precompiled header its set of targets shares.\n")
      add_library(${set_name} STATIC ${holder_source})
      target_link_libraries(${set_name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
      set(headers ${QUILLO_PCH_HEADERS})
      if(quillo_pch_test)
        target_link_libraries(${set_name} PRIVATE GTest::gmock GTest::gtest)
        list(APPEND headers ${QUILLO_PCH_TEST_HEADERS})
        target_compile_options(${set_name} PRIVATE ${QUILLO_TEST_CODE_OPTIMIZATION})
      endif()
      if(set_name MATCHES "_pic")
        set_target_properties(${set_name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      endif()
      if(quillo_pch_reentrant)
        target_compile_options(${set_name} PRIVATE -pthread)
      endif()
      if(quillo_pch_openmp)
        target_compile_options(${set_name} PRIVATE ${OpenMP_CXX_FLAGS})
      endif()
      target_precompile_headers(${set_name} PRIVATE ${headers})
    endif()
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${set_name})
  endforeach()
endfunction()

# Shared helpers for the project's CMake files.

# quillo_add_test_suite(NAME name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK name])
# One GoogleTest program; every test in it becomes its own CTest case.
function(quillo_add_test_suite)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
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

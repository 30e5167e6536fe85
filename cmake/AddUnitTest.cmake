find_package(GTest REQUIRED)
include(GoogleTest)

# add_unit_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable, its cases registered in CTest one by one.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "PIPIDECAY_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

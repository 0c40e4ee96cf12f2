# Helpers shared by every directory. Each directory's CMakeLists.txt includes
# the *.cmake fragments beside it, so modules can be added without touching a
# shared list.

# tolvern_library(name SOURCES ... DEPS ...)
function(tolvern_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tolvern_test(name SOURCES ... DEPS ... [LABELS ...] [NEEDS targets...])
# One GoogleTest binary; every test case becomes its own CTest test.
# NEEDS lists executables the test runs (built before it).
function(tolvern_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;NEEDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tolvern_testsupport
                        GTest::gmock GTest::gtest GTest::gtest_main)
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  set(_properties TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND _properties LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
endfunction()

# Include every fragment of the calling directory.
macro(tolvern_include_fragments)
  file(GLOB _fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _fragments)
  foreach(_f ${_fragments})
    include(${_f})
  endforeach()
endmacro()

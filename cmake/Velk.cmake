# Shared build helpers for every module.

include_guard(GLOBAL)

# velk_sources(<var> [RECURSE] GLOBS <glob>... [INCLUDE <regex>...]
#              [EXCLUDE <regex>...])
# Sets <var> to the module's source files: those matching the globs (taken
# below the current source folder, recursively with RECURSE) whose path
# below that folder matches every INCLUDE and no EXCLUDE expression. Where
# the checkout lives never counts: only the path below the module's folder
# is matched. Stops the configure when no file is left, rather than
# building an empty library.
function(velk_sources out)
  cmake_parse_arguments(ARG "RECURSE" "" "GLOBS;INCLUDE;EXCLUDE" ${ARGN})
  set(mode GLOB)
  if(ARG_RECURSE)
    set(mode GLOB_RECURSE)
  endif()
  list(TRANSFORM ARG_GLOBS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE patterns)
  file(${mode} files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${patterns})
  foreach(regex IN LISTS ARG_INCLUDE)
    list(FILTER files INCLUDE REGEX "${regex}")
  endforeach()
  foreach(regex IN LISTS ARG_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${regex}")
  endforeach()
  if(NOT files)
    set(what "${ARG_GLOBS}")
    if(ARG_INCLUDE)
      string(APPEND what ", within ${ARG_INCLUDE}")
    endif()
    if(ARG_EXCLUDE)
      string(APPEND what ", outside ${ARG_EXCLUDE}")
    endif()
    message(FATAL_ERROR "No source files in ${CMAKE_CURRENT_SOURCE_DIR} for ${out} (${what}): "
                        "the library would be empty.")
  endif()
  list(TRANSFORM files PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# velk_deliverable(<target> [SUBDIR <dir>])
# Puts a deliverable into the common output folder (build/out[/SUBDIR]) and
# installs it to the same place under the install prefix.
function(velk_deliverable target)
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(dir ${VELK_OUT_DIR})
  set(inst .)
  if(ARG_SUBDIR)
    set(dir ${VELK_OUT_DIR}/${ARG_SUBDIR})
    set(inst ${ARG_SUBDIR})
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    BUILD_RPATH "\$ORIGIN;\$ORIGIN/.."
    INSTALL_RPATH "\$ORIGIN;\$ORIGIN/..")
  install(TARGETS ${target} RUNTIME DESTINATION ${inst} LIBRARY DESTINATION ${inst})
endfunction()

# velk_hidden_library(<target>)
# A shared library that exports only what its sources mark as visible and
# keeps its own private copy of every static library it links.
function(velk_hidden_library target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()

# velk_add_test(<name> LABELS <label>... SOURCES <src>... [LIBS <lib>...]
#               [ENV <k=v>...] [TIMEOUT <s>] [GTEST] [OWN_PID_NS])
# Builds a test executable and registers it with CTest under its labels.
# With GTEST it links GoogleTest and velk_gtest_main (a test's own main, if
# it has one, comes first).
# Skips show as skipped in CTest: exit code 77 (that main, and the scripts
# through tests/support/test_env.sh); a QtTest program (one that links
# Qt6::Test) runs through ${VELK_QTEST_RUN}, which gives 77 for its skips.
# OWN_PID_NS runs the test in a PID namespace of its own
# (tests/support/own_pid_ns.sh), for tests that end processes by name.
function(velk_add_test name)
  cmake_parse_arguments(ARG "GTEST;OWN_PID_NS" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_GTEST)
    find_package(GTest REQUIRED)
    velk_gtest_main_library()
    target_link_libraries(${name} PRIVATE velk_gtest_main GTest::gtest GTest::gmock)
  endif()
  set(command $<TARGET_FILE:${name}>)
  if(ARG_OWN_PID_NS)
    list(PREPEND command ${CMAKE_SOURCE_DIR}/tests/support/own_pid_ns.sh)
  endif()
  if("Qt6::Test" IN_LIST ARG_LIBS)
    list(PREPEND command ${VELK_QTEST_RUN})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  velk_test_skips(${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# velk_gtest_main_library()
# The static library velk_gtest_main: the main of tests/support/gtest_main.cc,
# which tells CTest about skipped tests (exit code 77).
function(velk_gtest_main_library)
  if(NOT TARGET velk_gtest_main)
    find_package(GTest REQUIRED)
    add_library(velk_gtest_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/gtest_main.cc)
    target_link_libraries(velk_gtest_main PUBLIC GTest::gtest)
  endif()
endfunction()

# velk_test_skips(<test>)
# Lets CTest show a skip of <test> as skipped: exit code 77, and only that
# (a failure or a death by a signal never reads as a skip). A QtTest
# program's command starts with ${VELK_QTEST_RUN}, which turns its skips
# into that exit code.
function(velk_test_skips name)
  if(ARGN)
    message(FATAL_ERROR "velk_test_skips(${name} ${ARGN}): start a QtTest program's command with \${VELK_QTEST_RUN}")
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# The runner of QtTest programs in CTest (see velk_test_skips).
set(VELK_QTEST_RUN ${CMAKE_SOURCE_DIR}/tests/support/qtest_run.sh)

# velk_include_fragments(<dir>)
# Includes every <dir>/*.cmake in name order. Folders with several owners
# (tests, peers, benchmarks) grow by adding a fragment instead of editing
# a shared list.
macro(velk_include_fragments dir)
  file(GLOB _velk_frags CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT _velk_frags)
  foreach(_f IN LISTS _velk_frags)
    include(${_f})
  endforeach()
endmacro()

# velk_add_subdirs(<dir>)
# Adds every immediate subfolder of <dir> that has a CMakeLists.txt.
macro(velk_add_subdirs dir)
  file(GLOB _velk_subs LIST_DIRECTORIES true ${dir}/*)
  list(SORT _velk_subs)
  foreach(_s IN LISTS _velk_subs)
    if(IS_DIRECTORY ${_s} AND EXISTS ${_s}/CMakeLists.txt)
      add_subdirectory(${_s})
    endif()
  endforeach()
endmacro()
include(VelkVersion)

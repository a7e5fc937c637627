# Shared build helpers for every module.

include_guard(GLOBAL)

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
#               [ENV <k=v>...] [TIMEOUT <s>] [GTEST])
# Builds a test executable and registers it with CTest under its labels.
# With GTEST it links GoogleTest's main.
function(velk_add_test name)
  cmake_parse_arguments(ARG "GTEST" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_GTEST)
    find_package(GTest REQUIRED)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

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

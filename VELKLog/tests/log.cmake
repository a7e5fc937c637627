# Tests of the log layer: real processes, real files.
find_package(GTest REQUIRED)

add_executable(velk_log_probe ${CMAKE_CURRENT_LIST_DIR}/log_probe.cc)
target_link_libraries(velk_log_probe PRIVATE velk_log dl Threads::Threads)

# A shared library with its own hidden copy of the log layer.
add_library(velk_log_probe_module SHARED ${CMAKE_CURRENT_LIST_DIR}/log_probe_module.cc)
target_link_libraries(velk_log_probe_module PRIVATE velk_log dl Threads::Threads)
velk_hidden_library(velk_log_probe_module)

velk_add_test(velk_log_format_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_format_test.cc
  LIBS velk_log GTEST)

velk_add_test(velk_log_process_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_process_test.cc
  LIBS velk_log GTEST TIMEOUT 600)
add_dependencies(velk_log_process_test velk_log_probe velk_log_probe_module)
target_compile_definitions(velk_log_process_test PRIVATE
  PROBE_PATH="$<TARGET_FILE:velk_log_probe>"
  PROBE_MODULE_PATH="$<TARGET_FILE:velk_log_probe_module>")

velk_add_test(velk_log_threads_test LABELS foundation sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_threads_test.cc
  LIBS velk_log GTEST TIMEOUT 600)
add_dependencies(velk_log_threads_test velk_log_probe)
target_compile_definitions(velk_log_threads_test PRIVATE
  PROBE_PATH="$<TARGET_FILE:velk_log_probe>")

velk_add_test(velk_log_files_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_files_test.cc
  LIBS velk_log GTEST)

# The full-disk and other-file-system cases mount tmpfs folders: they run
# only in the mount test below.
velk_add_test(velk_log_rotation_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_rotation_test.cc
  LIBS velk_log GTEST TIMEOUT 300
  ENV GTEST_FILTER=-*FullDisk*:*AnotherFileSystem*)
add_test(NAME velk_log_mount_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/log_mount_ns.sh $<TARGET_FILE:velk_log_rotation_test>)
set_tests_properties(velk_log_mount_test PROPERTIES LABELS "foundation;sanitize" TIMEOUT 300 SKIP_RETURN_CODE 77)

# Tests of the SDK's log set-up and file helpers: real processes, real files.
set(_velk_probe_src ${CMAKE_SOURCE_DIR}/VELKLog/tests)

add_executable(velk_sdk_log_probe ${_velk_probe_src}/log_probe.cc)
target_compile_definitions(velk_sdk_log_probe PRIVATE PROBE_WITH_SDK)
target_link_libraries(velk_sdk_log_probe PRIVATE velk_sdk dl Threads::Threads)
velk_version_info(velk_sdk_log_probe FILE_VERSION 2.3.4.5 PRODUCT_VERSION 2.3.0.0
  DESCRIPTION "log probe")

add_library(velk_sdk_log_probe_module SHARED ${_velk_probe_src}/log_probe_module.cc)
target_compile_definitions(velk_sdk_log_probe_module PRIVATE PROBE_WITH_SDK)
target_link_libraries(velk_sdk_log_probe_module PRIVATE velk_sdk dl Threads::Threads)
velk_hidden_library(velk_sdk_log_probe_module)
velk_version_info(velk_sdk_log_probe_module FILE_VERSION 7.0.0.1 DESCRIPTION "probe module")

velk_add_test(velk_sdk_log_init_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_init_test.cc
  LIBS velk_sdk GTEST TIMEOUT 600)
add_dependencies(velk_sdk_log_init_test velk_sdk_log_probe velk_sdk_log_probe_module)
target_compile_definitions(velk_sdk_log_init_test PRIVATE
  PROBE_PATH="$<TARGET_FILE:velk_sdk_log_probe>"
  PROBE_MODULE_PATH="$<TARGET_FILE:velk_sdk_log_probe_module>")

velk_add_test(velk_sdk_file_helper_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_helper_test.cc
  LIBS velk_sdk GTEST)
velk_version_info(velk_sdk_file_helper_test FILE_VERSION 1.2.3.4 PRODUCT_VERSION 1.2.0.0
  COMPANY_NAME "Velk Test" DESCRIPTION "file helper test")

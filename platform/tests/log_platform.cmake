# Paths, named events, crash reports and version notes.
velk_add_test(velk_platform_paths_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cc LIBS velk_platform GTEST)
velk_add_test(velk_platform_named_event_test LABELS foundation sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_event_test.cc LIBS velk_platform GTEST)
velk_add_test(velk_platform_crash_report_test LABELS foundation sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_report_test.cc LIBS velk_platform GTEST)
velk_add_test(velk_version_note_test LABELS foundation sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_note_test.cc LIBS velk_platform GTEST)
velk_version_info(velk_version_note_test FILE_VERSION 9.8.7.65535 PRODUCT_VERSION 5.4
  DESCRIPTION "with | bar and \"quotes\"")
# A process that holds a local key, for the tests of its staleness (here
# and in Panelhost's).
add_executable(velk_local_key_holder ${CMAKE_CURRENT_LIST_DIR}/local_key_holder.cc)
target_link_libraries(velk_local_key_holder PRIVATE velk_platform)
velk_add_test(velk_platform_local_key_test LABELS foundation sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_key_test.cc LIBS velk_platform GTEST)
target_compile_definitions(velk_platform_local_key_test PRIVATE
  LOCAL_KEY_HOLDER_EXE="$<TARGET_FILE:velk_local_key_holder>")
add_dependencies(velk_platform_local_key_test velk_local_key_holder)

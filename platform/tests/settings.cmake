velk_add_test(platform_settings_test LABELS platform sanitize GTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
  LIBS velk_platform)

# The one reader of the device's settings (config.ini).
velk_add_test(platform_device_settings_test LABELS platform sanitize GTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_settings_test.cc
  LIBS velk_platform)

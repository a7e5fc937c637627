# Ini reader, registry helper and timer object.
find_package(GTest REQUIRED)
velk_add_test(sdk_helpers_test LABELS platform sanitize GTEST TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cc
  LIBS velk_sdk
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/sdk_helpers_test)

# Named events across real processes.
find_package(GTest REQUIRED)
velk_add_test(sdk_events_test LABELS platform sanitize TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cc
  LIBS velk_sdk GTest::gtest
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/sdk_events_test)

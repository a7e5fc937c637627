# MessageWindow and the device watch with injected kernel-format uevents.
find_package(GTest REQUIRED)
velk_add_test(sdk_window_test LABELS platform sanitize tsan GTEST TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cc
  LIBS velk_sdk
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/sdk_window_test)
# Real network devices inside a network namespace of the test's own.
velk_add_test(sdk_netns_test LABELS platform sanitize tsan TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_test.cc
  LIBS velk_sdk GTest::gtest
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/sdk_netns_test)

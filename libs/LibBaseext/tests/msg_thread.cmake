find_package(GTest REQUIRED)
velk_add_test(baseext_msg_thread_test LABELS platform sanitize tsan GTEST TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_thread_test.cc
  LIBS velk_baseext
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/baseext_msg_thread_test)

# Network adapter enumeration over rtnetlink (inside a namespace the test
# creates; skipped where namespaces are not available).
velk_add_test(platform_net_adapters_test LABELS platform ferrylink sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_adapters_test.cc
  LIBS velk_platform GTEST)

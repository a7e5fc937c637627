# Per-thread message queues, windows and timers.
velk_add_test(platform_thread_message_queue_test
  LABELS foundation sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_message_queue_test.cc
  LIBS velk_platform
  ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/platform_thread_message_queue_test.root
  TIMEOUT 300
  GTEST)

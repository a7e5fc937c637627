# Tests of the datagram endpoint (stream transport): real loopback sockets.
velk_add_test(velk_sdk_udt_test LABELS streamlet sanitize tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_test.cc ${CMAKE_SOURCE_DIR}/tests/peers/stream/stream_sender.cc
  LIBS velk_sdk GTEST TIMEOUT 300
  ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/udt-test
      XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/udt-test/run
      VELK_GLOBAL_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/udt-test/global
      GLOG_encrypt=0)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/udt-test/run ${CMAKE_CURRENT_BINARY_DIR}/udt-test/global)
# The runtime folder counts only when it is this user's alone.
file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/udt-test/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

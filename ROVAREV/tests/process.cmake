# Process helpers with real processes: spawning, name lookup, reaping,
# exit codes and output, kills of our own user's processes only.
find_package(GTest REQUIRED)
velk_add_test(sdk_process_test LABELS platform sanitize tsan GTEST OWN_PID_NS TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc
  LIBS velk_sdk
  ENV GLOG_encrypt=0 VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/sdk_process_test)
# It ends processes by name ("Switchyard" among them): in a PID namespace of
# its own where it can, else those cases skip.
set_tests_properties(sdk_process_test PROPERTIES RESOURCE_LOCK switchyard_process)

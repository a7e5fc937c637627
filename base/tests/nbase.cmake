# Threads, message loops, pumps, proxies and the thread registry.
set(_nbase_tests_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(_t message_loop framework_thread ui_message_loop)
  velk_add_test(nbase_${_t}_test
    LABELS foundation sanitize tsan
    SOURCES ${_nbase_tests_dir}/${_t}_test.cc
    LIBS velk_nbase
    ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/nbase_${_t}_test.root GLOG_encrypt=0
    TIMEOUT 600
    GTEST)
endforeach()

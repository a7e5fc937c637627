# HTTP client and proxy discovery, against the local update service and a
# real tinyproxy on loopback.
if(TARGET velk_http)
  find_package(GTest REQUIRED)
  velk_add_test(rovarev_http_test LABELS package sanitize tsan GTEST TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cc
    LIBS velk_http
    ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/http VELK_PAC_HELPER=$<TARGET_FILE:UpkeeperPac>)
  add_dependencies(rovarev_http_test UpkeeperPac)
  target_compile_definitions(rovarev_http_test PRIVATE
    VELK_UPDATE_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/update/update_service.py")
endif()

find_package(GTest REQUIRED)
velk_add_test(platform_registry_test LABELS platform sanitize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cc
  LIBS velk_platform GTest::gtest
  ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/root/platform_registry_test)
target_compile_definitions(platform_registry_test PRIVATE
  VELKREG_PATH="$<TARGET_FILE:velkreg>")
add_dependencies(platform_registry_test velkreg)

# The mirror window (label streamlet): the plug-in's adb/scrcpy code against
# the stand-in programs of tests/peers/mirror, under an X server (Xvfb) that
# the test starts for itself.
if(TARGET streamlet_plugin)
  # Builds without the tests folder (the sanitizer builds) take the
  # stand-ins from here.
  if(NOT (VELK_MODULES STREQUAL "all" OR "tests" IN_LIST VELK_MODULES))
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/peers/mirror ${CMAKE_CURRENT_BINARY_DIR}/mirror-peers)
  endif()
  streamlet_test(streamlet_mirror_test SANITIZE
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mirror_test.cc
    LIBS streamlet_plugin
    ENV FAKE_ADB=$<TARGET_FILE:fake_adb> FAKE_SCRCPY=$<TARGET_FILE:fake_scrcpy>)
  add_dependencies(streamlet_mirror_test fake_adb fake_scrcpy)
endif()

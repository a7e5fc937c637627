# The mirror window (label streamlet): the plug-in's adb/scrcpy code against
# the stand-in programs of tests/peers/mirror, under an X server (Xvfb) that
# the test starts for itself.
if(TARGET streamlet_plugin AND (VELK_MODULES STREQUAL "all" OR "tests" IN_LIST VELK_MODULES))
  streamlet_test(streamlet_mirror_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mirror_test.cc
    LIBS streamlet_plugin
    ENV FAKE_ADB=$<TARGET_FILE:fake_adb> FAKE_SCRCPY=$<TARGET_FILE:fake_scrcpy>)
  add_dependencies(streamlet_mirror_test fake_adb fake_scrcpy)
endif()

# Tests of the stream plug-in (label streamlet).
set(_st_peer ${CMAKE_SOURCE_DIR}/tests/peers/stream)
set(_st_tmp ${CMAKE_CURRENT_BINARY_DIR}/test-tmp)

# streamlet_test(<name> [SANITIZE] SOURCES ... [LIBS ...] [LOCK ...])
# Every test also runs in the thread stage (label tsan); SANITIZE adds the
# address stage.
function(streamlet_test name)
  cmake_parse_arguments(ARG "SANITIZE" "" "SOURCES;LIBS;LOCK;ENV" ${ARGN})
  set(root ${_st_tmp}/${name})
  file(MAKE_DIRECTORY ${root}/run ${root}/global)
  # The runtime folder counts only when it is this user's alone.
  file(CHMOD ${root}/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(labels streamlet tsan)
  if(ARG_SANITIZE)
    list(APPEND labels sanitize)
  endif()
  velk_add_test(${name} GTEST LABELS ${labels} TIMEOUT 600
    SOURCES ${ARG_SOURCES}
    LIBS ${ARG_LIBS}
    ENV VELK_ROOT=${root} XDG_RUNTIME_DIR=${root}/run VELK_GLOBAL_RUNTIME_DIR=${root}/global GLOG_encrypt=0
        ${ARG_ENV})
  if(ARG_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
  endif()
endfunction()

streamlet_test(streamlet_reassembly_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/reassembly_test.cc ${_st_peer}/stream_sender.cc
  LIBS streamlet_core)
streamlet_test(streamlet_datagram_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/datagram_test.cc ${_st_peer}/stream_sender.cc
  LIBS streamlet_core)
streamlet_test(streamlet_shm_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shm_test.cc
  LIBS streamlet_core)
streamlet_test(streamlet_decoder_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/decoder_test.cc ${_st_peer}/annexb.cc
  LIBS streamlet_core)
streamlet_test(streamlet_decoder_affinity_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/decoder_affinity_test.cc ${_st_peer}/annexb.cc
  LIBS streamlet_core)

# The device's address as the stream receiver and the bridge to the device
# (Ferrylink) read it from one config.ini: the same for every spelling.
if(TARGET ferrylink_core AND TARGET ferrylink_test_support)
  streamlet_test(streamlet_device_address_test SANITIZE
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_address_test.cc ${_st_peer}/stream_sender.cc
    LIBS streamlet_core ferrylink_core ferrylink_test_support)
  set_property(TEST streamlet_device_address_test APPEND PROPERTY LABELS ferrylink)
endif()

if(TARGET streamlet_plugin)
  streamlet_test(streamlet_decoder_thread_test SANITIZE
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/decoder_thread_test.cc ${_st_peer}/annexb.cc
    LIBS streamlet_plugin)
endif()

# The real plug-in with the stream sender and frame reader programs. Builds
# without the tests folder (the sanitizer builds) take them from here.
if(TARGET Streamlet AND NOT (VELK_MODULES STREQUAL "all" OR "tests" IN_LIST VELK_MODULES))
  add_subdirectory(${_st_peer} ${CMAKE_CURRENT_BINARY_DIR}/stream-peers)
endif()
# Two cases need the pictures shown at the pace they are sent, which
# ThreadSanitizer's slowdown does not give: the decoder falls behind the
# 60 frames/s of the stall case and leaves frames out as a backlog (as it
# should on so slow a machine), and the frame reader, which like a display
# sees only the newest picture, can miss the one picture before the gap
# that the loss case looks for. The thread build leaves these two out.
set(_st_plugin_filter)
if(VELK_SANITIZE STREQUAL "thread")
  set(_st_plugin_filter
      GTEST_FILTER=-PluginTest.NetworkStallsCostNoFrames:PluginTest.ReorderedDuplicatedAndLostDatagrams)
endif()
# Under AddressSanitizer the leak check at exit must not follow the dynamic
# TLS of the loaded plug-in: GCC 12's leak checker crashes there ("Tracer
# caught signal 11"); static TLS, stacks and the heap are still scanned.
if(TARGET Streamlet)
  streamlet_test(streamlet_plugin_test SANITIZE
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin_test.cc ${_st_peer}/annexb.cc ${_st_peer}/stream_sender.cc
    LIBS dl
    ENV STREAMLET_SO=$<TARGET_FILE:Streamlet>
        STREAM_SENDER=$<TARGET_FILE:stream_sender>
        VFRAME_READER=$<TARGET_FILE:vframe_reader>
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
        ${_st_plugin_filter})
  add_dependencies(streamlet_plugin_test Streamlet stream_sender vframe_reader)
  # The stream sender plays the device on loopback: the device's address in
  # the config.ini of the folder the plug-in runs in.
  file(WRITE ${_st_tmp}/streamlet_plugin_test/config.ini "[config]\nip=127.0.0.1\n")
  set_tests_properties(streamlet_plugin_test PROPERTIES WORKING_DIRECTORY ${_st_tmp}/streamlet_plugin_test)
endif()

# Dump folders are looked for beside the executable: this test runs from a
# folder of its own.
streamlet_test(streamlet_dump_test SANITIZE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dump_test.cc ${_st_peer}/annexb.cc
  LIBS streamlet_core)
set_target_properties(streamlet_dump_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dump-test)

# Signals and slots; command-line splitting and string conversion.
foreach(_t sigslot string_convert)
  velk_add_test(rovarev_${_t}_test
    LABELS foundation sanitize tsan
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cc
    LIBS velk_sdk
    ENV VELK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/rovarev_${_t}_test.root GLOG_encrypt=0
    TIMEOUT 300
    GTEST)
endforeach()

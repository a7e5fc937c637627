# The simulator library; included by this folder and by Wirehub's tests
# (which are also configured without tests/).
include_guard(GLOBAL)
find_package(nlohmann_json REQUIRED)
add_library(velk_devsim STATIC ${CMAKE_CURRENT_LIST_DIR}/device_sim.cc)
target_link_libraries(velk_devsim PUBLIC Threads::Threads PRIVATE nlohmann_json::nlohmann_json)

# The desktop entry and its icon. The entry names the installed program by
# its absolute path, so it is written when the install runs and knows the
# prefix (write_entry.cmake).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/images/svg/Panelhost.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/desktop/write_entry.cmake)

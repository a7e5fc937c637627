# Runs at install time: writes share/applications/Panelhost.desktop with the
# program's absolute path, quoted by the desktop-entry rules (inside the
# quotes ", `, $ and \ take a backslash; the string value then doubles every
# backslash; a literal % is written %%).
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(_exec "${_prefix}/Panelhost")
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" _exec "${_exec}")
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
set(PANELHOST_EXEC "\"${_exec}\"")
set(PANELHOST_ICON "${_prefix}/share/icons/hicolor/scalable/apps/Panelhost.svg")
set(_entry "$ENV{DESTDIR}${_prefix}/share/applications/Panelhost.desktop")
message(STATUS "Installing: ${_entry}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Panelhost.desktop.in" "${_entry}" @ONLY)
file(CHMOD "${_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Runs at install time: writes share/polkit-1/actions/
# com.velk.panelhost.switchyard.policy, one action per adapter script, each
# naming its installed script by absolute path (XML-escaped), since pkexec
# picks the action whose exec.path equals the program it is asked to run.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
function(_velk_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_velk_xml_escape(SWITCHYARD_CONFIGURE_PATH "${_prefix}/${SWITCHYARD_SCRIPT_DIR}/${SWITCHYARD_CONFIGURE_SCRIPT}")
_velk_xml_escape(SWITCHYARD_RESET_PATH "${_prefix}/${SWITCHYARD_SCRIPT_DIR}/${SWITCHYARD_RESET_SCRIPT}")
set(_policy "$ENV{DESTDIR}${_prefix}/share/polkit-1/actions/com.velk.panelhost.switchyard.policy")
message(STATUS "Installing: ${_policy}")
configure_file("${SWITCHYARD_POLICY_TEMPLATE}" "${_policy}" @ONLY)
file(CHMOD "${_policy}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

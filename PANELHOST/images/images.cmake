# Renders every images/svg/<name>.svg to images/<name>.png (and the tray
# icon to images/Panelhost.ico) in the build folder.
set(PANELHOST_IMAGE_NAMES
  VELKBar_360x45
  VELK_big
  arrow_down
  arrow_left
  arrow_right
  arrow_up
  background_1_437x576
  background_2_437x576
  cam_27x17
  camera_control
  close
  close_30x120
  error_42x42
  magnifier
  magnifier_minus
  magnifier_plus
  meetings
  mic_16x25
  minimize_30x120
  oobe_complete_95x66
  oobe_error_74x74
  select_image_24x20
  settings_16x14
  spk_27x21
  typec_plug_444x100
  update
  user_84x84
  velk_141x140
  velk_logo_105x32
  velk_logo_84x26
)
set(PANELHOST_IMAGE_OUTPUTS)
set(_img_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${_img_dir})
# The renderer is a Qt program: it gets a runtime folder of the build's own
# (mode 0700, as Qt requires), so that a build without XDG_RUNTIME_DIR
# neither warns for every image nor leaves a folder in the system's
# temporary folder.
set(_render_runtime ${CMAKE_CURRENT_BINARY_DIR}/svg_render_runtime)
file(MAKE_DIRECTORY ${_render_runtime})
file(CHMOD ${_render_runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(_render ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${_render_runtime} $<TARGET_FILE:svg_render>)
foreach(_n IN LISTS PANELHOST_IMAGE_NAMES)
  set(_svg ${CMAKE_CURRENT_SOURCE_DIR}/images/svg/${_n}.svg)
  add_custom_command(OUTPUT ${_img_dir}/${_n}.png
    COMMAND ${_render} ${_svg} ${_img_dir}/${_n}.png
    DEPENDS svg_render ${_svg}
    COMMENT "Rendering ${_n}.png" VERBATIM)
  list(APPEND PANELHOST_IMAGE_OUTPUTS ${_img_dir}/${_n}.png)
endforeach()
add_custom_command(OUTPUT ${_img_dir}/Panelhost.ico
  COMMAND ${_render} ${CMAKE_CURRENT_SOURCE_DIR}/images/svg/Panelhost.svg ${_img_dir}/Panelhost.ico
  DEPENDS svg_render ${CMAKE_CURRENT_SOURCE_DIR}/images/svg/Panelhost.svg
  COMMENT "Rendering Panelhost.ico" VERBATIM)
list(APPEND PANELHOST_IMAGE_OUTPUTS ${_img_dir}/Panelhost.ico)
add_custom_target(panelhost_render_images DEPENDS ${PANELHOST_IMAGE_OUTPUTS})

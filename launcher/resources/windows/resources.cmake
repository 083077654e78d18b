# The resources of the Windows launchers: icon, version block and manifest, with every value
# that differs between the products read from the product table (product/product_table.h).

# Sets <prefix>_<NAME> for every PRODUCT_<NAME> of the product `key` in the product table.
function(launcher_product_values key prefix)
  string(TOUPPER "${key}" KEY)
  file(STRINGS "${PROJECT_SOURCE_DIR}/launcher/product/product_table.h" lines)
  set(block "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#(el)?if defined\\(LAUNCHER_PRODUCT_([A-Z0-9_]+)\\)")
      set(block "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^#else")
      set(block "")
    elseif(line MATCHES "^#endif")
      set(block "${KEY}")  # the lines after the product blocks hold for every product
    elseif(block STREQUAL KEY AND line MATCHES "^#define PRODUCT_([A-Z0-9_]+) \"([^\"]*)\"")
      set(${prefix}_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

find_program(LAUNCHER_CONVERT convert)
if(NOT LAUNCHER_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert is missing: run scripts/setup.sh test (package imagemagick)")
endif()

# Writes the .rc of product `key` (with its manifest and icon) and sets `out` to its path.
# The icon is made from the demo app's largest icon at 256, 48, 32 and 16 pixels.
function(launcher_windows_resources key out)
  launcher_product_values(${key} p)
  if(NOT p_DISPLAY_NAME OR NOT p_CAMEL_NAME OR NOT p_LAUNCHER_VERSION OR NOT p_MAKER)
    message(FATAL_ERROR "the product table has no complete entry for ${key}")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/resources/${key}")
  set(rc_display "${p_DISPLAY_NAME}")
  set(rc_camel "${p_CAMEL_NAME}")
  set(rc_version "${p_LAUNCHER_VERSION}")
  set(rc_maker "${p_MAKER}")
  set(rc_icon "${dir}/app.ico")
  set(rc_manifest "${dir}/launcher.manifest")
  set(here "${PROJECT_SOURCE_DIR}/launcher/resources/windows")
  configure_file("${here}/launcher.manifest.in" "${rc_manifest}" @ONLY)
  configure_file("${here}/launcher.rc.in" "${dir}/launcher.rc" @ONLY)
  set(png "${PROJECT_SOURCE_DIR}/demo/${key}/defaults/icon-512.png")
  add_custom_command(OUTPUT "${rc_icon}"
    COMMAND "${LAUNCHER_CONVERT}" "${png}" -background none -define icon:auto-resize=256,48,32,16 "${rc_icon}"
    DEPENDS "${png}"
    COMMENT "Making the ${key} program icon")
  set_source_files_properties("${dir}/launcher.rc" PROPERTIES OBJECT_DEPENDS "${rc_icon};${rc_manifest}")
  set(${out} "${dir}/launcher.rc" PARENT_SCOPE)
endfunction()

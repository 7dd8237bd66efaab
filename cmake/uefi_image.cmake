# add_uefi_image(NAME SUBSYSTEM ENTRY SOURCES...): one PE32+ image.
# SUBSYSTEM is efi_application or efi_boot_service_driver; the boot manager
# skips an application named as a driver, so the choice matters.
function(add_uefi_image name subsystem entry)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX .efi)
  target_link_options(${name} PRIVATE /subsystem:${subsystem} /entry:${entry})
  target_link_libraries(${name} PRIVATE offline_dump_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

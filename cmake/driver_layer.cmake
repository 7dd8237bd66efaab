# offline_dump_layer(NAME [USES LAYER...] [IMAGE_ONLY FILE...] [HOST_ONLY FILE...]):
# the library of one driver folder, its sources and headers. The folder is
# seen as "NAME/..." through a directory that holds a link to it alone, not
# through the source root, so a file of the folder can include only its own
# headers and those of the layers it USES: an upward include fails to build.
# Every header is also compiled on its own, since an upward include in a
# header that no source of its folder includes would otherwise go unseen.
# A folder of headers only (uefi, format) is an interface library.
function(offline_dump_layer name)
  cmake_parse_arguments(LAYER "" "" "USES;IMAGE_ONLY;HOST_ONLY" ${ARGN})
  set(folder ${PROJECT_SOURCE_DIR}/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(OFFLINE_DUMP_UEFI_IMAGE)
    set(left_out ${LAYER_HOST_ONLY})
  else()
    set(left_out ${LAYER_IMAGE_ONLY})
  endif()
  list(TRANSFORM left_out PREPEND ${folder}/)
  if(left_out)
    list(REMOVE_ITEM sources ${left_out})
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  file(GLOB headers CONFIGURE_DEPENDS ${root}/${name}/*.h)

  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${LAYER_USES})
    target_link_libraries(${name} PRIVATE offline_dump_warnings)
    target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${root} FILES ${headers})
    if(NOT OFFLINE_DUMP_UEFI_IMAGE)
      # A local that is read before it is set holds a fixed wrong value, not
      # whatever the stack held: the tests then see the fault every time.
      target_compile_options(${name} PRIVATE -ftrivial-auto-var-init=pattern)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${LAYER_USES})
    target_sources(${name} INTERFACE FILE_SET HEADERS BASE_DIRS ${root} FILES ${headers})
  endif()
  set_target_properties(${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
  # The header checks are part of every build, not a target to ask for.
  if(NOT TARGET offline_dump_layer_headers)
    add_custom_target(offline_dump_layer_headers ALL)
  endif()
  add_dependencies(offline_dump_layer_headers ${name}_verify_interface_header_sets)
endfunction()

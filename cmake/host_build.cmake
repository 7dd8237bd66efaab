# The host build: the driver's sources against the fake firmware, the tests,
# the host tool, and the driver image built beside them with its own toolchain.
include(ExternalProject)
include(CTest)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The host build needs clang++ (ms_abi calls into the fake firmware): configure with CXX=clang++")
endif()

option(OFFLINE_DUMP_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
if(OFFLINE_DUMP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

ExternalProject_Add(offline_dump_efi
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/efi
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/uefi-x86_64.cmake
             -DCMAKE_BUILD_TYPE=Release
             -DBUILD_TESTING=${BUILD_TESTING}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${PROJECT_BINARY_DIR}/efi/offline_dump.efi)
set(OFFLINE_DUMP_EFI_DIR ${PROJECT_BINARY_DIR}/efi)
set(OFFLINE_DUMP_IMAGE ${OFFLINE_DUMP_EFI_DIR}/offline_dump.efi)

# One compilation database for editors and the lint: the host build's, plus
# the files that only the images compile (the test images, the port write).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(compile_commands_with_efi ALL
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/merge_compile_commands.py
          ${PROJECT_BINARY_DIR}/compile_commands.json ${OFFLINE_DUMP_EFI_DIR}/compile_commands.json
  DEPENDS offline_dump_efi
  VERBATIM)

add_subdirectory(tools/rawdump)
# A release for users (scripts/package) leaves the tests and their tools out.
if(BUILD_TESTING)
  foreach(dir tests fuzz bench)
    add_subdirectory(${dir})
  endforeach()
endif()

install(FILES ${OFFLINE_DUMP_IMAGE} DESTINATION lib/offline-dump)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/offline-dump)
# The README's links lead into docs/, kept beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION share/doc/offline-dump)
include(cmake/linux_install.cmake)
include(cmake/package.cmake)

# The Debian package that scripts/package writes: what `cmake --install`
# puts under the prefix, packed by CPack's DEB generator.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME offline-dump)
set(CPACK_PACKAGE_VENDOR "offline_dump developers")
set(CPACK_PACKAGE_CONTACT "offline_dump developers <offline-dump@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UEFI driver that dumps memory after an OS crash, and the rawdump tool")
set(CPACK_PACKAGE_DESCRIPTION
    "offline_dump.efi, an x86-64 UEFI boot-service driver, writes a raw image of all \
physical memory and the crashed processor context to a dedicated GPT partition on the \
boot after an operating system crash. rawdump arms a test dump from Linux, checks the \
dump partition's size, and reads, verifies, saves and converts the images.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY offline-dump)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The shared libraries rawdump links (libefivar, fmt, zlib) become Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

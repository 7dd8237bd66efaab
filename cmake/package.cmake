# The Debian package that scripts/package writes: what `cmake --install`
# puts under the prefix, packed by CPack's DEB generator.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME offline-dump)
set(CPACK_PACKAGE_VENDOR "offline_dump developers")
set(CPACK_PACKAGE_CONTACT "${OFFLINE_DUMP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UEFI driver that dumps memory after an OS crash, and the rawdump tool")
# Lines of at most 80 columns, as Debian wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "offline_dump.efi, an x86-64 UEFI boot-service driver, writes a raw image of"
       "all physical memory and the crashed processor context to a dedicated GPT"
       "partition on the boot after an operating system crash. rawdump reads,"
       "verifies, saves and converts the images, and on Linux checks the dump"
       "partition's size and arms a dump."
       "offline-dump.service saves each dump as kdump-tools would, under /var/crash,"
       "and arms the next one, with the panic hook offline_dump_panic (built by DKMS)"
       "leaving the CPUs' registers for the firmware.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY offline-dump)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The shared libraries rawdump links (libefivar, fmt, zlib, ISA-L) become Depends,
# beside what the boot service runs; dkms builds the panic hook, makedumpfile
# shrinks the saved dumps, and both have a way round them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "efibootmgr, kmod")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "makedumpfile, dkms")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "crash")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${OFFLINE_DUMP_DEBIAN_CONTROL_EXTRA})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

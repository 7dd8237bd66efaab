# The Linux side in the package: the boot service and its settings, the
# panic hook's source for DKMS, and what a Debian package must carry.
set(OFFLINE_DUMP_LINUX ${PROJECT_SOURCE_DIR}/linux)
set(OFFLINE_DUMP_MAINTAINER "offline_dump developers <offline-dump@maintainers.offline-dump.example>")

install(PROGRAMS ${OFFLINE_DUMP_LINUX}/offline-dump-boot DESTINATION lib/offline-dump)
install(PROGRAMS ${OFFLINE_DUMP_LINUX}/offline-dump-install-driver DESTINATION sbin)
# Debian 12 keeps units and /etc outside the /usr prefix.
install(FILES ${OFFLINE_DUMP_LINUX}/systemd/offline-dump.service DESTINATION /lib/systemd/system)
install(PROGRAMS ${OFFLINE_DUMP_LINUX}/systemd/offline-dump-generator
        DESTINATION /lib/systemd/system-generators)
install(FILES ${OFFLINE_DUMP_LINUX}/default/offline-dump DESTINATION /etc/default)

set(OFFLINE_DUMP_DKMS_SOURCE src/offline-dump-${PROJECT_VERSION})
install(FILES ${OFFLINE_DUMP_LINUX}/module/offline_dump_panic.c
              ${OFFLINE_DUMP_LINUX}/module/x64_context_record.h
              ${OFFLINE_DUMP_LINUX}/module/efivar_namespace.h
              ${OFFLINE_DUMP_LINUX}/module/Kbuild
        DESTINATION ${OFFLINE_DUMP_DKMS_SOURCE})
configure_file(${OFFLINE_DUMP_LINUX}/module/dkms.conf.in ${PROJECT_BINARY_DIR}/dkms.conf @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dkms.conf DESTINATION ${OFFLINE_DUMP_DKMS_SOURCE})

install(FILES ${OFFLINE_DUMP_LINUX}/debian/copyright DESTINATION share/doc/offline-dump)
# A native package (no Debian revision) names it changelog.gz.
configure_file(${OFFLINE_DUMP_LINUX}/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION share/doc/offline-dump)

foreach(script postinst prerm)
  configure_file(${OFFLINE_DUMP_LINUX}/debian/${script}.in ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(OFFLINE_DUMP_DEBIAN_CONTROL_EXTRA
    ${OFFLINE_DUMP_LINUX}/debian/conffiles ${OFFLINE_DUMP_LINUX}/debian/postrm
    ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm)

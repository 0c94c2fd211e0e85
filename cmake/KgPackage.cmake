# Install layout and the Debian package (scripts/package runs CPack's DEB generator over the
# install rules of the folders).
#
#   /usr/bin                 the programs and tools people start
#   /usr/lib/keelguard       daemons and helpers the units start, the graphics bundle, the
#                            engine library's link (the programs' "shared library folder")
#   /lib/systemd/system      units; /usr/lib/sysusers.d and /usr/lib/tmpfiles.d the account and
#                            the shared folders; /usr/share/dbus-1 the settings server's bus files
#   /etc/keelguard           configuration (conffiles)
#   /var/lib/keelguard, /var/lib/ovra, /run/keelguard, /dev/shm/keelguard
#                            state, made by tmpfiles.d at install and boot, never shipped
set(KG_INSTALL_BINDIR bin)
set(KG_INSTALL_PRIVATEDIR lib/keelguard)
set(KG_INSTALL_UNITDIR /lib/systemd/system)
set(KG_INSTALL_SYSUSERSDIR lib/sysusers.d)
set(KG_INSTALL_TMPFILESDIR lib/tmpfiles.d)
set(KG_INSTALL_DBUSDIR share/dbus-1)
set(KG_INSTALL_CONFDIR /etc/keelguard)
set(KG_INSTALL_DOCDIR share/doc/keelguard)
set(KG_INSTALL_MANDIR share/man)
set(KG_INSTALL_APPSDIR share/applications)

set(kg_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(kg_package_doc ${CMAKE_BINARY_DIR}/package-doc)

# Debian wants the changelog and the manual pages compressed with gzip -9n (no name or time
# stored, so the package is the same on every build).
find_program(KG_GZIP gzip REQUIRED)
function(kg_gzip_install source destination)
    get_filename_component(name "${source}" NAME)
    set(out "${kg_package_doc}/${destination}/${name}.gz")
    get_filename_component(out_dir "${out}" DIRECTORY)
    file(MAKE_DIRECTORY "${out_dir}")
    add_custom_command(OUTPUT "${out}"
        COMMAND ${KG_GZIP} -9nc "${source}" > "${out}"
        DEPENDS "${source}" VERBATIM)
    string(MAKE_C_IDENTIFIER "${destination}_${name}" id)
    add_custom_target(kg_gz_${id} ALL DEPENDS "${out}")
    install(FILES "${out}" DESTINATION ${destination})
endfunction()

kg_gzip_install(${kg_packaging}/debian/changelog ${KG_INSTALL_DOCDIR})
install(FILES ${kg_packaging}/debian/copyright ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${KG_INSTALL_DOCDIR})
file(GLOB kg_man_pages ${kg_packaging}/man/*.1)
foreach(page ${kg_man_pages})
    kg_gzip_install(${page} ${KG_INSTALL_MANDIR}/man1)
endforeach()
# "KeelGuard.dll", the anti-virus component, is the system's engine library under the name the
# scan runner looks for: a relative link to the libclamav this tree was built against.
find_library(KG_CLAMAV_LIBRARY clamav REQUIRED)
file(READ_SYMLINK "${KG_CLAMAV_LIBRARY}" kg_clamav_soname)
get_filename_component(kg_clamav_soname "${kg_clamav_soname}" NAME)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/package-files")
file(CREATE_LINK "../${CMAKE_LIBRARY_ARCHITECTURE}/${kg_clamav_soname}"
    "${CMAKE_BINARY_DIR}/package-files/KeelGuard.dll" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/package-files/KeelGuard.dll" DESTINATION ${KG_INSTALL_PRIVATEDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keelguard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "anti-virus scanner with a scan runner and update alerts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Keel Guard scans files with libclamav, quarantines what it finds and keeps its
history in an embedded Firebird database. It runs a full scan with a progress
window (KGSysAnalyzer), shows update offers in the notification area
(KGTrayNotify), installs signed product updates, and offers real-time
protection. Settings are served on the system bus to the members of the
keelguard group.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Keel Guard developers <dev@keelguard.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://keelguard.example/")
# The libraries the programs link come from dpkg-shlibdeps; these are loaded or started at run
# time: the embedded engine plugin (libEngine12.so) and its configuration, gbak and gfix for a
# repair, freshclam for the definitions, the system bus, and
# systemd-sysusers/-tmpfiles for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "firebird3.0-server-core (>= 3.0), firebird3.0-common, firebird3.0-utils, clamav-freshclam, dbus, systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kg_packaging}/debian/conffiles ${kg_packaging}/debian/postinst ${kg_packaging}/debian/prerm
    ${kg_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)

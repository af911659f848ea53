# Installation and the Debian package.
#
# Layout under the prefix P (the Debian package: P = /usr, data folder /var/lib/postrix;
# any other prefix: data folder P/var/lib/postrix):
#   P/lib/postrix/              the program folder: postrix, postrix-queue, postrix-send,
#                               and the links LOG, ADAT, PEM, Quendral.ini to the data folder
#   P/bin/<tool>                links to the program folder
#   <data>/                     Quendral.ini, LOG/, ADAT/, PEM/ (writable by whoever runs it)
#   P/lib/systemd/user/         postrix.service, postrix.path, postrix.timer
#   <etc>/xdg/autostart/        postrix.desktop (etc = /etc for P = /usr, else P/etc)
#   P/share/man/man1/           postrix.1, postrix-queue.1, postrix-send.1
#   P/share/postrix/            Quendral.ini.example
# The program finds its ini, LOG/ and ADAT/ beside its binary, so the links keep the
# one-folder deployment while what it writes lives under /var. The links, units and the
# data folder depend on the prefix given at install time, so Install/Layout.cmake makes
# them then. A staged install (DESTDIR, as for the package) makes no Quendral.ini: the
# package's postinst does, and never replaces one.
include(GNUInstallDirs)

set(POSTRIX_INSTALL_PROGRAM_DIR lib/postrix)

install(TARGETS postrix postrix-queue postrix-send RUNTIME DESTINATION ${POSTRIX_INSTALL_PROGRAM_DIR})

# Man pages: written in man(7) roff, installed compressed as Debian wants them.
set(_man_pages postrix.1 postrix-queue.1 postrix-send.1)
set(_man_outputs "")
foreach(_page ${_man_pages})
  set(_src ${PROJECT_SOURCE_DIR}/dist/man/${_page})
  set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${_src} ${_out}
    DEPENDS ${_src} VERBATIM)
  list(APPEND _man_outputs ${_out})
endforeach()
add_custom_target(postrix_man ALL DEPENDS ${_man_outputs})
install(FILES ${_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/dist/Quendral.ini.example DESTINATION ${CMAKE_INSTALL_DATADIR}/postrix)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/postrix)

install(CODE "set(POSTRIX_DIST_DIR \"${PROJECT_SOURCE_DIR}/dist\")
set(POSTRIX_INSTALL_PROGRAM_DIR \"${POSTRIX_INSTALL_PROGRAM_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallLayout.cmake)

# cpack -G DEB: the package. Library dependencies come from dpkg-shlibdeps; adduser makes
# the group postrix in postinst; openssl makes the client key pair (see README).
set(CPACK_PACKAGE_NAME postrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Postrix maintainers <postrix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delivers the mail the Quendral plant monitoring queues")
set(CPACK_PACKAGE_DESCRIPTION "Postrix sends the rows of Quendral's SentEmail table through an SMTP server
with STARTTLS and AUTH LOGIN, and ends when the queue is empty. It comes with
postrix-queue (queue, settings and first configuration) and postrix-send (a
command-line sender on the same SMTP client), man pages, and systemd user units
that start it when mail is waiting.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

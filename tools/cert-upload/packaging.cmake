# The manual page and the Debian package of cert-upload.

# Debian ships manual pages compressed with gzip -9n (no name, no time stamp,
# so the same page always gives the same bytes); man reads them as they are,
# so the plain install tree gets the same compressed page.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
function(cert_upload_man_page page section)  # installs man/PAGE.SECTION as .gz
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.${section})
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.${section})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}(${section})"
    VERBATIM)
  add_custom_target(${page}-man ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION share/man/man${section})
endfunction()
cert_upload_man_page(cert-upload 1)

# `cpack -G DEB` (or the `package` target) in the build directory builds
# cert-upload_<version>_<arch>.deb, the name `apt install ./cert-upload_*.deb`
# expects.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cert-upload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CERT_UPLOAD_MAINTAINER "cert-upload developers <cert-upload@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${CERT_UPLOAD_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CERT_UPLOAD_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "upload certificates to the local web administration service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "cert-upload logs in to the web administration service on 127.0.0.1:8000
and uploads the certificate file of each domain it is given from
/opt/quorvane/config/webadmin/conf/certs. It reports one line per domain
and is meant to run from a certificate renewal hook or from cron.
cert-upload-deploy is that hook for certbot, lego, dehydrated, uacme and
others: it installs each renewed chain under the certificate's names,
uploads it, logs the outcome and retries failed uploads from a systemd
timer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binary carries its C++ runtime, so dpkg-shlibdeps should find the C
# library alone; the package test holds it to that.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cert-upload-deploy reads the certificate's names with openssl and cannot
# install or upload anything without it, nor send the password before ss
# (iproute2) has shown whose socket listens on the service's port; but
# cert-upload itself needs neither: recommendations, which apt installs by
# default, keep the tool alone installable on a minimal system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssl, iproute2")
include(CPack)

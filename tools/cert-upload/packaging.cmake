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

# Where the systemd units go in a package (an install to the /usr prefix):
# the system unit directory systemd reports, which is where this Debian
# release's dh_installsystemd looks. Any other prefix gets
# PREFIX/lib/systemd/system, which systemd also reads for /usr/local.
find_program(PKG_CONFIG_EXECUTABLE pkg-config)
set(unit_dir /lib/systemd/system)
if(PKG_CONFIG_EXECUTABLE)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=systemdsystemunitdir systemd
                  OUTPUT_VARIABLE reported_unit_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE pkg_config_status ERROR_QUIET)
  if(pkg_config_status EQUAL 0 AND reported_unit_dir MATCHES "^/")
    set(unit_dir ${reported_unit_dir})
  endif()
endif()
set(CERT_UPLOAD_SYSTEMD_UNIT_DIR ${unit_dir}
    CACHE PATH "Directory of the systemd units in a package (an install to /usr)")

# The Debian package. packaging/debian holds what Debian's tools build it
# from (scripts/build-deb); `cpack -G DEB` (or the `package` target) in the
# build directory builds the same package, cert-upload_<version>_<arch>.deb,
# from the same control fields, copyright, changelog and maintainer scripts.
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
file(READ ${debian_dir}/control control)
# A field of the control file: VARIABLE gets the value of NAME's first line.
function(cert_upload_control_field variable name)
  string(REGEX MATCH "\n${name}: ([^\n]*)" match "${control}")
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
cert_upload_control_field(maintainer Maintainer)
cert_upload_control_field(section Section)
cert_upload_control_field(priority Priority)
cert_upload_control_field(recommends Recommends)
cert_upload_control_field(summary Description)
# The extended description: the lines after the summary, each begun by a
# space, "." an empty line.
string(REGEX MATCH "\nDescription: [^\n]*\n(( [^\n]*\n?)*)" match "${control}")
string(REGEX REPLACE "(^|\n) \\.(\n|$)" "\\1\\2" description "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|\n) " "\\1" description "${description}")
string(STRIP "${description}" description)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cert-upload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The maintainer is the control file's, not a setting of this build: both
# packages name the same one (deb-files checks it).
set(CPACK_PACKAGE_CONTACT ${maintainer})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${maintainer})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${summary})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${description})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION ${section})
set(CPACK_DEBIAN_PACKAGE_PRIORITY ${priority})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binary carries its C++ runtime, so dpkg-shlibdeps should find the C
# library alone; the package test holds it to that.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cert-upload-deploy reads the certificate's names with openssl and cannot
# install or upload anything without it, nor send the password before ss
# (iproute2) has shown whose socket listens on the service's port; but
# cert-upload itself needs neither: recommendations, which apt installs by
# default, keep the tool alone installable on a minimal system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${recommends})
# What debhelper adds to its package, added to the staged tree: the
# copyright, the changelog, /etc/cert-upload, and the binary stripped as
# dh_strip strips it.
set(CPACK_STRIP_FILES OFF)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cpack-debian.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack-debian.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/cpack-debian.cmake)
# The maintainer scripts are the ones debhelper writes from packaging/debian
# (packaging/maintainer-scripts runs it), so both packages enable the timer
# and clean up alike.
find_program(DH_INSTALLDEB_EXECUTABLE dh_installdeb)
if(DH_INSTALLDEB_EXECUTABLE)
  set(scripts_dir ${CMAKE_CURRENT_BINARY_DIR}/maintainer-scripts)
  set(scripts ${scripts_dir}/postinst ${scripts_dir}/prerm ${scripts_dir}/postrm)
  file(GLOB debian_files ${debian_dir}/*)
  add_custom_command(
    OUTPUT ${scripts}
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/maintainer-scripts ${scripts_dir}
            ${CERT_UPLOAD_SYSTEMD_UNIT_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/maintainer-scripts ${debian_files}
            ${PROJECT_SOURCE_DIR}/tools/cert-upload-deploy/systemd/cert-upload-retry.service
            ${PROJECT_SOURCE_DIR}/tools/cert-upload-deploy/systemd/cert-upload-retry.timer
    COMMENT "Writing the maintainer scripts with debhelper"
    VERBATIM)
  add_custom_target(maintainer-scripts ALL DEPENDS ${scripts})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts})
else()
  message(WARNING "debhelper not found: the CPack package gets no maintainer scripts")
endif()
include(CPack)

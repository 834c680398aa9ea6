# Debian packages by the role of a machine, made by CPack's DEB generator from
# the install components of InstallRules.cmake:
#   quillmoor-common        every machine: the network library, quillmoor-keygen, the docs
#   quillmoor-launchserver  a server machine: the launch server (no Qt), its unit, the quillmoor user
#   quillmoor               the operator's machine: the launcher with its window, quillmoor-status,
#                           quillmoor-ctl
# Made with: cpack --config BUILD/CPackConfig.cmake -B DIR (scripts/package, scripts/test).
set(QUILLMOOR_PACKAGE_MAINTAINER "Quillmoor maintainers <maintainers@quillmoor.example>"
  CACHE STRING "The Maintainer field of the Debian packages")

set(QUILLMOOR_COMPONENTS common launchserver operator)
set(QUILLMOOR_PACKAGE_NAMES quillmoor-common quillmoor-launchserver quillmoor)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)

# A version bump needs its changelog entry: the packages carry the project's version.
file(STRINGS ${packaging}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^quillmoor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: its newest entry is not version ${PROJECT_VERSION}: ${newest}")
endif()

# Every package's doc folder holds the copyright and the changelog (changelog.gz:
# the packages are native, their version is the project's with no Debian revision).
add_custom_command(OUTPUT ${generated}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
  COMMAND ${CMAKE_COMMAND} -E copy ${packaging}/changelog ${generated}/changelog
  COMMAND gzip -9 --no-name --force ${generated}/changelog
  DEPENDS ${packaging}/changelog
  VERBATIM)
add_custom_target(quillmoor-changelog ALL DEPENDS ${generated}/changelog.gz)
foreach(component package IN ZIP_LISTS QUILLMOOR_COMPONENTS QUILLMOOR_PACKAGE_NAMES)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${packaging}/copyright ${generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${packaging}/lintian/${package})
    install(FILES ${packaging}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

# The launch server's sample NetBlock.ini under /etc is a conffile: an upgrade
# keeps the operator's changes.
file(MAKE_DIRECTORY ${generated}/launchserver)
file(WRITE ${generated}/launchserver/conffiles "${QUILLMOOR_INSTALL_CONFDIR}/NetBlock.ini\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_VENDOR "Quillmoor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLMOOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${QUILLMOOR_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_COMMON_DESCRIPTION
  "network block library and key tool of Quillmoor
Quillmoor starts a group of servers on several machines in a fixed order and
closes them in another. This package, needed on every machine of a group,
holds the network block library (ZeroMQ with CURVE authentication and
encryption) that the launcher and the launch servers load, quillmoor-keygen,
which makes and checks their keys, and the operator's and deployment guides.")
set(CPACK_COMPONENT_LAUNCHSERVER_DESCRIPTION
  "launch server of Quillmoor, for a server machine
The launch server starts, watches and closes one server process on the
launcher's command. This package holds quillmoor-launchserver (no Qt, no
display), a systemd unit template that runs one launch server per server as
the quillmoor system user, and that user. Nothing is enabled or started.")
set(CPACK_COMPONENT_OPERATOR_DESCRIPTION
  "launcher of Quillmoor, for the operator's machine
The launcher starts a group of servers on several machines in a fixed order
through their launch servers, and closes them in another, from a small Qt
window or unattended. This package holds the launcher and the operator's
command-line tools, among them quillmoor-status, which reads the launcher's
published stage for people and scripts.")
set(CPACK_COMPONENT_LAUNCHSERVER_DEPENDS common)
set(CPACK_COMPONENT_OPERATOR_DEPENDS common)

# What dpkg-shlibdeps cannot see: the user comes from systemd-sysusers, and the
# window needs Qt's platform plugins, which Qt loads at run time.
set(CPACK_DEBIAN_LAUNCHSERVER_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_OPERATOR_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_LAUNCHSERVER_PACKAGE_CONTROL_EXTRA
  ${packaging}/launchserver/postinst ${packaging}/launchserver/prerm ${packaging}/launchserver/postrm
  ${generated}/launchserver/conffiles)

include(CPack)

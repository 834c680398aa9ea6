# Where an installed Quillmoor puts its files, and quillmoor_install_program,
# which installs a program into the package of its machine's role together
# with its man page, made from its docs/ page by pandoc at build time.
#
# Roles (install components, one Debian package each, see Packaging.cmake):
#   common        every machine: the network library, quillmoor-keygen, the docs
#   launchserver  a server machine: the launch server, its unit and system user
#   operator      the operator's machine: the launcher, quillmoor-status, quillmoor-ctl

# The installed layout is Debian's, whatever the build: the unit, the examples
# and the docs name /usr/bin, /usr/lib/quillmoor and /etc/quillmoor. Stage an
# install elsewhere with DESTDIR.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# Not the multiarch folder: BlockDllName names this path in every machine's
# configuration files, and one group may mix architectures.
set(QUILLMOOR_INSTALL_PRIVATE_LIBDIR lib/quillmoor)
set(QUILLMOOR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmoor-common)
# Below the prefix rather than /lib: with the prefix /usr this is where
# Debian 12 (merged /usr) and systemd look.
set(QUILLMOOR_INSTALL_UNITDIR lib/systemd/system)
set(QUILLMOOR_INSTALL_SYSUSERSDIR lib/sysusers.d)
set(QUILLMOOR_INSTALL_CONFDIR /etc/quillmoor)

# AUTO leaves the man pages out (with a note) where pandoc is missing, so a
# developer needs nothing more to build; scripts/package asks for ON.
set(QUILLMOOR_MAN_PAGES AUTO CACHE STRING "Man pages from docs/ with pandoc: AUTO, ON (required) or OFF")
set_property(CACHE QUILLMOOR_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
if(NOT QUILLMOOR_MAN_PAGES STREQUAL "OFF")
  find_program(QUILLMOOR_PANDOC pandoc)
  find_program(QUILLMOOR_GZIP gzip)
  if(NOT QUILLMOOR_PANDOC OR NOT QUILLMOOR_GZIP)
    if(QUILLMOOR_MAN_PAGES STREQUAL "ON")
      message(FATAL_ERROR "QUILLMOOR_MAN_PAGES=ON needs pandoc and gzip (apt-get install pandoc)")
    endif()
    message(STATUS "pandoc not found: the man pages are not built (apt-get install pandoc to have them)")
  else()
    set(QUILLMOOR_BUILD_MAN_PAGES ON)
  endif()
endif()

# quillmoor_man_page(NAME ROLE DOC SUMMARY): man/NAME.1.gz from docs/DOC, with
# SUMMARY as the text of its NAME section (what whatis and apropos show).
function(quillmoor_man_page name role doc summary)
  if(NOT QUILLMOOR_BUILD_MAN_PAGES)
    return()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/docs/${doc})
  set(filter ${PROJECT_SOURCE_DIR}/cmake/ManPageFilter.lua)
  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${QUILLMOOR_PANDOC} --standalone --from gfm --to man --lua-filter ${filter}
      --metadata "title=${name}" --metadata section=1 --metadata "summary=${summary}"
      --metadata "header=Quillmoor Manual" --metadata "footer=Quillmoor ${PROJECT_VERSION}"
      --output ${page} ${source}
    COMMAND ${QUILLMOOR_GZIP} -9 --no-name --force ${page}
    DEPENDS ${source} ${filter}
    COMMENT "Man page ${name}(1) from docs/${doc}"
    VERBATIM)
  add_custom_target(${name}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${role})
endfunction()

# quillmoor_install_program(TARGET ROLE role DOC page.md SUMMARY "one line")
function(quillmoor_install_program target)
  cmake_parse_arguments(ARG "" "ROLE;DOC;SUMMARY" "" ${ARGN})
  if(NOT ARG_ROLE OR NOT ARG_DOC OR NOT ARG_SUMMARY)
    message(FATAL_ERROR "quillmoor_install_program(${target}) needs ROLE, DOC and SUMMARY")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_ROLE})
  quillmoor_man_page(${target} ${ARG_ROLE} ${ARG_DOC} "${ARG_SUMMARY}")
endfunction()

# Install rules and the Debian package (`make install`, `make package`).
include(GNUInstallDirs)

install(TARGETS depthscope-tui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET depthscope-relay-sim)
  install(TARGETS depthscope-relay-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET depthscope-gateway-sim)
  install(TARGETS depthscope-gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The man pages with the version filled in, compressed as Debian installs manual pages.
find_program(DS_GZIP gzip REQUIRED)
set(ds_man_pages depthscope-tui.1)
if(TARGET depthscope-relay-sim)
  list(APPEND ds_man_pages depthscope-relay-sim.1)
endif()
if(TARGET depthscope-gateway-sim)
  list(APPEND ds_man_pages depthscope-gateway-sim.1)
endif()
set(ds_man_outputs "")
foreach(page ${ds_man_pages})
  set(src ${PROJECT_SOURCE_DIR}/doc/${page})
  set(out ${PROJECT_BINARY_DIR}/doc/${page})
  configure_file(${src} ${out} @ONLY)
  add_custom_command(OUTPUT ${out}.gz COMMAND ${DS_GZIP} -9 -n -c ${out} > ${out}.gz
                     DEPENDS ${src} ${out} VERBATIM)
  list(APPEND ds_man_outputs ${out}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${ds_man_outputs})
install(FILES ${ds_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME depthscope)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "depthscope developers <depthscope-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market depth viewer for the terminal")
# CPack puts the summary on the first line and indents each line of this text by one space; an
# empty line becomes the " ." paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "depthscope-tui follows one stock symbol and shows its order book ladder with
size bars and participants, spread, order-flow metrics, volume and VWAP,
LULD bands, a time-and-sales tape and a braille price chart. Data comes from
a brindlebay relay over WebSocket or QUIC, or directly from TWS / IB Gateway.

The package also holds depthscope-relay-sim, a stand-in relay, and
depthscope-gateway-sim, a stand-in TWS / IB Gateway, for demos and tests.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # depthscope_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CPACK_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Debian wants its own copyright and changelog files in the package's doc directory (a native
# package's changelog is changelog.gz).
set(ds_deb_doc ${PROJECT_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${ds_deb_doc})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-copyright.in ${ds_deb_doc}/copyright @ONLY)
string(TIMESTAMP ds_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${ds_deb_doc}/changelog
     "depthscope (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${ds_deb_date}\n")
add_custom_command(OUTPUT ${ds_deb_doc}/changelog.gz
                   COMMAND ${DS_GZIP} -9 -n -c ${ds_deb_doc}/changelog
                           > ${ds_deb_doc}/changelog.gz
                   DEPENDS ${ds_deb_doc}/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${ds_deb_doc}/changelog.gz)
install(FILES ${ds_deb_doc}/copyright ${ds_deb_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)

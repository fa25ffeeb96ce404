# Read by cpack once per generator: the TGZ takes the archive's layout, the Debian package the
# layout of Linux tools under /usr, with its binaries stripped.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb)
  set(CPACK_STRIP_FILES ON)
  # The synopsis of a Debian package is short and does not repeat the package's name.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "driver module for PRV2 controllers on RS-232, bench host, simulator")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL archive)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

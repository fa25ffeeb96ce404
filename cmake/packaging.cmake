# Installation and packages (README.txt at the top of each says what goes where).
#   Linux:   cmake --install build/release --prefix DIR, or the TGZ archive from cpack:
#            lib/libqelprv.so, include/qelprv.h, share/doc/qelprv/ (README.md, docs/*.md,
#            samples/QELPRV01.INT, examples/host.c); bench/bin/qelhost, bench/bin/prv2sim,
#            bench/lib/libqelprv.so, bench/lib/libsaptor.so (the stand-in log library)
#   Windows: the ZIP archive (qelprv-<version>-win32.zip or -win64.zip): QELPRV.DLL,
#            include/qelprv.h, examples/host.c, docs/, samples/QELPRV01.INT; bench/qelhost.exe,
#            bench/QELPRV.DLL, bench/SAPTOR.DLL (the stand-in log library)
#   cpack --config build/<preset>/CPackConfig.cmake   (packages land in build/<preset>/packages)
file(GLOB QEL_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
set(QEL_SAMPLE ${CMAKE_SOURCE_DIR}/docs/samples/QELPRV01.INT)

# The layout keeps the driver apart from the bench tools: at the top what a host needs (the
# driver, the header, the docs), in bench/ the bench tools with their own copy of the driver and
# the stand-in log library, which must never land in a host's folder.
set(QEL_PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/qelprv.h)
set(QEL_EXAMPLE ${CMAKE_SOURCE_DIR}/examples/host.c)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QEL_PACKAGE_KIND "Windows, for 64-bit hosts")
  else()
    set(QEL_PACKAGE_KIND "Windows, for 32-bit hosts")
  endif()
  set(QEL_DRIVER_FILE QELPRV.DLL)
  set(QEL_DRIVER_NOTE " On Windows that is usually the host's own folder.")
  set(QEL_HEADER_FILE include/qelprv.h)
  set(QEL_DOC_DIR "docs/, examples/, samples/")
  set(QEL_SIM_NOTE ".exe")
  set(QEL_STANDIN_FILE bench/SAPTOR.DLL)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package-readme.txt.in
                 ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES $<TARGET_FILE:qelprv> ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION .)
  install(FILES ${QEL_PUBLIC_HEADER} DESTINATION include)
  install(FILES ${QEL_EXAMPLE} DESTINATION examples)
  install(FILES $<TARGET_FILE:qelprv> $<TARGET_FILE:saptor> DESTINATION bench)
  install(PROGRAMS $<TARGET_FILE:qelhost> DESTINATION bench)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${QEL_DOCS} DESTINATION docs)
  install(FILES ${QEL_SAMPLE} DESTINATION samples)
  set(CPACK_GENERATOR ZIP)
  # The host's bitness picks the zip: win32 for a 32-bit host, win64 for a 64-bit one.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME qelprv-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME qelprv-${PROJECT_VERSION}-win32)
  endif()
else()
  include(GNUInstallDirs)
  set(QEL_PACKAGE_KIND "Linux, ${CMAKE_SYSTEM_PROCESSOR}")
  set(QEL_DRIVER_FILE "${CMAKE_INSTALL_LIBDIR}/libqelprv.so")
  set(QEL_DRIVER_NOTE "\n    It needs the host's log library, libsaptor.so (err@SAPTOR_1), beside it or on the\n    library path, and nothing else but the C library.")
  set(QEL_HEADER_FILE ${CMAKE_INSTALL_INCLUDEDIR}/qelprv.h)
  set(QEL_DOC_DIR "${CMAKE_INSTALL_DOCDIR}/")
  set(QEL_SIM_NOTE ", prv2sim")
  set(QEL_STANDIN_FILE bench/lib/libsaptor.so)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package-readme.txt.in
                 ${CMAKE_BINARY_DIR}/package/README.txt @ONLY)
  # The module finds the log library beside it ($ORIGIN): in bench/lib the stand-in; at the top
  # the host's own, which the host puts there or on its library path.
  install(TARGETS qelprv LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${QEL_PUBLIC_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION .)
  # qelhost finds the module in ../lib.
  install(TARGETS qelprv saptor LIBRARY DESTINATION bench/lib)
  install(TARGETS qelhost RUNTIME DESTINATION bench/bin)
  if(TARGET prv2sim)
    install(TARGETS prv2sim RUNTIME DESTINATION bench/bin)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${QEL_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${QEL_SAMPLE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples)
  install(FILES ${QEL_EXAMPLE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME qelprv-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_NAME qelprv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QELPRV: PRV2 controller driver module, stand-in log library, bench host and simulator")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)

# Installation and packages (README.txt at the top of each says what goes where).
#   Linux:   cmake --install build/release --prefix DIR, or the TGZ archive from cpack:
#            lib/libqelprv.so, include/qelprv.h, share/doc/qelprv/ (README.md, docs/*.md,
#            samples/QELPRV01.INT, examples/host.c); bench/bin/qelhost, bench/bin/prv2sim,
#            bench/lib/libqelprv.so, bench/lib/libsaptor.so (the stand-in log library);
#            the Debian package qelprv_<version>_<arch>.deb from cpack: /usr/bin/qelhost and
#            prv2sim with man pages, /usr/lib/<multiarch>/qelprv/ (the module and the stand-in),
#            /usr/include/qelprv.h, /usr/share/doc/qelprv/
#   Windows: the ZIP archive (qelprv-<version>-win32.zip or -win64.zip): QELPRV.DLL,
#            include/qelprv.h, examples/host.c, docs/, samples/QELPRV01.INT; bench/qelhost.exe,
#            bench/QELPRV.DLL, bench/SAPTOR.DLL (the stand-in log library); beside it the field
#            kit (qelprv-<version>-win32-fieldkit.zip, docs/field-test.md). Their programs and
#            DLLs are stripped; the debug information is in qelprv-<version>-win32-debug.zip
#            beside them (one <file>.debug for each, which the stripped file names in its
#            .gnu_debuglink: put it beside the file, or point the debugger at it)
#   cpack --config build/<preset>/CPackConfig.cmake   (packages land in build/<preset>/packages)
file(GLOB QEL_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
# The packages hold the docs in one folder with README.md: its copy there names them without the
# docs/ of the source tree, so that its links and references hold where it is read.
file(READ ${CMAKE_SOURCE_DIR}/README.md qel_readme)
string(REGEX REPLACE "docs/([A-Za-z0-9_-]+\\.(md|png)|samples/)" "\\1" qel_readme "${qel_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/package/docs/README.md "${qel_readme}")
set(QEL_PACKAGE_README ${CMAKE_BINARY_DIR}/package/docs/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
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
  # The zips ship stripped copies; the debug information goes to a .debug file of each, in the
  # debug zip (cmake/debug-archive.cmake). Made with every build, from the built files.
  set(QEL_STRIPPED_DIR ${CMAKE_BINARY_DIR}/package/stripped)
  set(QEL_DEBUG_DIR ${CMAKE_BINARY_DIR}/package/debug)
  set(stripped_outputs)
  foreach(target qelprv saptor qelhost qel_wineport_tests)
    if(NOT TARGET ${target})
      continue()
    endif()
    if(target STREQUAL qel_wineport_tests)
      set(name serial_tests.exe)
    else()
      set(name $<TARGET_FILE_NAME:${target}>)
    endif()
    set(stripped_${target} ${QEL_STRIPPED_DIR}/${target}/${name})
    set(debug_file ${QEL_DEBUG_DIR}/${name}.debug)
    add_custom_command(
      OUTPUT ${QEL_STRIPPED_DIR}/${target}/stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QEL_STRIPPED_DIR}/${target} ${QEL_DEBUG_DIR}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      COMMAND ${CMAKE_STRIP} --strip-all -o ${stripped_${target}} $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug_file} ${stripped_${target}}
      COMMAND ${CMAKE_COMMAND} -E touch ${QEL_STRIPPED_DIR}/${target}/stamp
      DEPENDS ${target}
      COMMENT "Stripped ${target} for the zips, its debug information apart"
      VERBATIM)
    list(APPEND stripped_outputs ${QEL_STRIPPED_DIR}/${target}/stamp)
  endforeach()
  add_custom_target(qel_stripped ALL DEPENDS ${stripped_outputs})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package-readme.txt.in
                 ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${stripped_qelprv} ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION .)
  install(FILES ${QEL_PUBLIC_HEADER} DESTINATION include)
  install(FILES ${QEL_EXAMPLE} DESTINATION examples)
  install(FILES ${stripped_qelprv} ${stripped_saptor} DESTINATION bench)
  install(PROGRAMS ${stripped_qelhost} DESTINATION bench)
  install(FILES ${QEL_PACKAGE_README} ${QEL_DOCS} DESTINATION docs)
  install(FILES ${QEL_SAMPLE} DESTINATION samples)
  set(CPACK_GENERATOR ZIP)
  # The host's bitness picks the zip: win32 for a 32-bit host, win64 for a 64-bit one.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QEL_ZIP_ARCH win64)
  else()
    set(QEL_ZIP_ARCH win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME qelprv-${PROJECT_VERSION}-${QEL_ZIP_ARCH})

  # The field acceptance kit (docs/field-test.md): its own zip beside the driver's,
  # qelprv-<version>-win32-fieldkit.zip, made by cpack after the driver's zip
  # (cmake/field-kit.cmake) from the component "fieldkit", which the driver's zip leaves out:
  # the script, the serial tests, qelhost.exe with the driver and the stand-in log library.
  if(TARGET qel_wineport_tests)
    set(QEL_KIT_KIND "${QEL_PACKAGE_KIND}")
    set(kit_dir ${CMAKE_BINARY_DIR}/package/fieldkit)
    configure_file(${CMAKE_SOURCE_DIR}/tools/fieldkit/qelfield.cmd.in ${kit_dir}/qelfield.cmd
                   @ONLY NEWLINE_STYLE CRLF)
    configure_file(${CMAKE_SOURCE_DIR}/tools/fieldkit/README.txt.in ${kit_dir}/README.txt @ONLY
                   NEWLINE_STYLE CRLF)
    set(kit_rule COMPONENT fieldkit EXCLUDE_FROM_ALL)
    install(PROGRAMS ${stripped_qel_wineport_tests} DESTINATION . ${kit_rule})
    install(PROGRAMS ${kit_dir}/qelfield.cmd ${stripped_qelhost} DESTINATION . ${kit_rule})
    install(FILES ${kit_dir}/README.txt ${stripped_qelprv} ${stripped_saptor}
                  ${CMAKE_SOURCE_DIR}/docs/field-test.md DESTINATION . ${kit_rule})
    set(CPACK_QEL_BINARY_DIR ${CMAKE_BINARY_DIR})
    set(CPACK_QEL_FIELD_KIT qelprv-${PROJECT_VERSION}-${QEL_ZIP_ARCH}-fieldkit)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/field-kit.cmake)
  endif()
  set(CPACK_QEL_DEBUG_DIR ${QEL_DEBUG_DIR})
  set(CPACK_QEL_DEBUG_ARCHIVE qelprv-${PROJECT_VERSION}-${QEL_ZIP_ARCH}-debug)
  list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debug-archive.cmake)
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
  install(TARGETS qelprv LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT archive)
  install(FILES ${QEL_PUBLIC_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT archive)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT archive)
  # qelhost finds the module in ../lib.
  install(TARGETS qelprv saptor LIBRARY DESTINATION bench/lib COMPONENT archive)
  install(TARGETS qelhost RUNTIME DESTINATION bench/bin COMPONENT archive)
  if(TARGET prv2sim)
    install(TARGETS prv2sim RUNTIME DESTINATION bench/bin COMPONENT archive)
  endif()
  install(FILES ${QEL_PACKAGE_README} ${QEL_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT archive)
  install(FILES ${QEL_SAMPLE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples COMPONENT archive)
  install(FILES ${QEL_EXAMPLE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT archive)

  # The Debian package lays the same files out as Linux tools do: the programs on the PATH, the
  # module with the stand-in log library in a folder of their own under the multiarch library
  # folder (off the library path, where the stand-in could take the place of a host's own log
  # library), the header, the docs and man pages made from the programs' --help. Its rules
  # belong to the component "deb", which a plain cmake --install leaves out.
  set(QEL_DEB_MAINTAINER "QELPRV developers <qelprv-dev@example.com>")
  set(deb_dir ${CMAKE_BINARY_DIR}/package/deb)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/README.Debian.in ${deb_dir}/README.Debian @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/copyright.in ${deb_dir}/copyright @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in ${deb_dir}/changelog @ONLY)
  set(deb_rule COMPONENT deb EXCLUDE_FROM_ALL)
  install(TARGETS qelprv saptor LIBRARY DESTINATION ${QEL_DEB_LIBDIR} ${deb_rule})
  install(TARGETS qelhost RUNTIME DESTINATION bin ${deb_rule})
  install(FILES ${QEL_PUBLIC_HEADER} DESTINATION include ${deb_rule})
  install(FILES ${QEL_PACKAGE_README} ${QEL_DOCS} ${deb_dir}/README.Debian
                ${deb_dir}/copyright DESTINATION share/doc/qelprv ${deb_rule})
  install(FILES ${QEL_SAMPLE} DESTINATION share/doc/qelprv/samples ${deb_rule})
  install(FILES ${QEL_EXAMPLE} DESTINATION share/doc/qelprv/examples ${deb_rule})
  add_custom_command(OUTPUT ${deb_dir}/changelog.gz
                     COMMAND gzip -9nkf ${deb_dir}/changelog
                     DEPENDS ${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in
                     COMMENT "The Debian package's changelog" VERBATIM)
  add_custom_target(qel_deb_changelog ALL DEPENDS ${deb_dir}/changelog.gz)
  install(FILES ${deb_dir}/changelog.gz DESTINATION share/doc/qelprv ${deb_rule})
  set(man_programs qelhost)
  if(TARGET prv2sim)
    install(TARGETS prv2sim RUNTIME DESTINATION bin ${deb_rule})
    list(APPEND man_programs prv2sim)
  endif()
  # Man pages from --help at build time, so that they cannot drift from the programs.
  find_program(QEL_HELP2MAN help2man)
  if(QEL_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    set(man_pages)
    foreach(program IN LISTS man_programs)
      if(program STREQUAL qelhost)
        set(QEL_MAN_SUBCOMMANDS "info read write define poll")
        set(man_name "the bench host of the QELPRV driver")
      else()
        set(QEL_MAN_SUBCOMMANDS "")
        set(man_name "a PRV2 controller simulator on a serial line or a pseudo-terminal")
      endif()
      set(QEL_MAN_PROGRAM ${program})
      set(QEL_MAN_PATH "$<TARGET_FILE:${program}>")
      configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/man-help.sh.in ${deb_dir}/${program}-help.in
                     @ONLY)
      file(GENERATE OUTPUT ${deb_dir}/${program}-help INPUT ${deb_dir}/${program}-help.in
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
      add_custom_command(
        OUTPUT ${deb_dir}/${program}.1.gz
        COMMAND ${QEL_HELP2MAN} --no-info --no-discard-stderr --section 1
                --name "${man_name}" --include ${CMAKE_SOURCE_DIR}/cmake/deb/${program}.h2m
                --output ${deb_dir}/${program}.1 ${deb_dir}/${program}-help
        COMMAND gzip -9nf ${deb_dir}/${program}.1
        DEPENDS ${program} ${deb_dir}/${program}-help.in ${CMAKE_SOURCE_DIR}/cmake/deb/${program}.h2m
        COMMENT "Man page of ${program} from its --help"
        VERBATIM)
      list(APPEND man_pages ${deb_dir}/${program}.1.gz)
    endforeach()
    add_custom_target(qel_man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION share/man/man1 ${deb_rule})
  else()
    message(STATUS "No help2man (or a cross build): the Debian package has no man pages")
  endif()

  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME qelprv-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  # One package per generator, each of its own component (see package-per-generator.cmake).
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/deb/package-per-generator.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEL_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/${QEL_DEB_LIBDIR})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "QELPRV exchanges process values with PRV2 controllers over an RS-232 line
in their ASCII protocol, as a driver module that a host process loads.
This package holds the module with a stand-in for the host's log library,
the header hosts are built with, the bench host qelhost, the controller
simulator prv2sim and the documentation.")
endif()

set(CPACK_PACKAGE_NAME qelprv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QELPRV: PRV2 controller driver module, stand-in log library, bench host and simulator")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
# Installing and packaging take what is built and do not build everything first: build the
# packaged programs (or all) before cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

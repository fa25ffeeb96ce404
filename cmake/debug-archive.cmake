# Run by cpack after the driver's zip (CPACK_POST_BUILD_SCRIPTS): the debug information of the
# stripped programs and DLLs of the zips (packaging.cmake), one <file>.debug each, in
# qelprv-<version>-<arch>-debug.zip beside them.
set(qel_stage "${CPACK_TEMPORARY_DIRECTORY}/../debug")
file(REMOVE_RECURSE "${qel_stage}")
file(GLOB qel_debug_files "${CPACK_QEL_DEBUG_DIR}/*.debug")
if(NOT qel_debug_files)
  message(FATAL_ERROR "no debug information in ${CPACK_QEL_DEBUG_DIR}: build before cpack")
endif()
file(COPY ${qel_debug_files} DESTINATION "${qel_stage}/${CPACK_QEL_DEBUG_ARCHIVE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf
                        "${CPACK_PACKAGE_DIRECTORY}/${CPACK_QEL_DEBUG_ARCHIVE}.zip" --format=zip
                        "${CPACK_QEL_DEBUG_ARCHIVE}"
                WORKING_DIRECTORY "${qel_stage}" RESULT_VARIABLE qel_rc)
if(NOT qel_rc EQUAL 0)
  message(FATAL_ERROR "the debug zip was not made (${qel_rc})")
endif()
message(STATUS "- package: ${CPACK_PACKAGE_DIRECTORY}/${CPACK_QEL_DEBUG_ARCHIVE}.zip generated.")

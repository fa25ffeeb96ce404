# Run by cpack after the driver's zip (CPACK_POST_BUILD_SCRIPTS): makes the field acceptance kit's
# zip beside it from the install component "fieldkit", which the driver's zip leaves out.
# Where the driver's zip goes (cpack -B sets it).
set(qel_packages "${CPACK_PACKAGE_DIRECTORY}")
set(qel_stage "${CPACK_TEMPORARY_DIRECTORY}/../fieldkit")
file(REMOVE_RECURSE "${qel_stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${CPACK_QEL_BINARY_DIR}"
                        --component fieldkit --prefix "${qel_stage}/${CPACK_QEL_FIELD_KIT}"
                RESULT_VARIABLE qel_rc OUTPUT_QUIET)
if(NOT qel_rc EQUAL 0)
  message(FATAL_ERROR "the field kit did not install (${qel_rc})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${qel_packages}/${CPACK_QEL_FIELD_KIT}.zip"
                        --format=zip "${CPACK_QEL_FIELD_KIT}"
                WORKING_DIRECTORY "${qel_stage}" RESULT_VARIABLE qel_rc)
if(NOT qel_rc EQUAL 0)
  message(FATAL_ERROR "the field kit's zip was not made (${qel_rc})")
endif()
message(STATUS "- package: ${qel_packages}/${CPACK_QEL_FIELD_KIT}.zip generated.")

# 64-bit Windows hosts: mingw-w64 x86-64, tests under 64-bit Wine.
set(QEL_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

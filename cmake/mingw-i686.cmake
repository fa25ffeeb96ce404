# 32-bit Windows hosts: mingw-w64 i686, tests under 32-bit Wine.
set(QEL_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

# The Windows executable (mingw-w64 sub-build) and its tests under Wine.
include(ExternalProject)

set(TW_WIN_BUILD "${CMAKE_BINARY_DIR}/setup-win")
set(TW_SETUP_EXE "${TW_WIN_BUILD}/TuftWillow-Flasher-Setup.exe" CACHE INTERNAL "")
ExternalProject_Add(setup_windows
  SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/win"
  BINARY_DIR "${TW_WIN_BUILD}"
  CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
             "-DTW_SCRIPT=${TW_SCRIPT}" "-DTW_PAYLOAD=${TW_PAYLOAD}" "-DTW_PYTHON=${TW_PYTHON}"
             -DCMAKE_BUILD_TYPE=Release
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${TW_WIN_BUILD}" --target setup_exe setup_tests_win
  BUILD_ALWAYS ON  # the sub-build decides itself what changed
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${TW_SETUP_EXE}"
  USES_TERMINAL_BUILD ON
  DEPENDS payload)

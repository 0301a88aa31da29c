# The Windows executable (mingw-w64 sub-build) and its tests under Wine.
include(ExternalProject)

set(TW_WIN_BUILD "${CMAKE_BINARY_DIR}/setup-win")
set(TW_SETUP_EXE "${TW_WIN_BUILD}/TuftWillow-Flasher-Setup.exe" CACHE INTERNAL "")
ExternalProject_Add(setup_windows
  SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/win"
  BINARY_DIR "${TW_WIN_BUILD}"
  CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
             "-DTW_SCRIPT=${TW_SCRIPT}" "-DTW_PAYLOAD=${TW_PAYLOAD}" "-DTW_PYTHON=${TW_PYTHON}"
             "-DTW_VERSION=${TW_VERSION}"
             -DCMAKE_BUILD_TYPE=Release
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${TW_WIN_BUILD}" --target setup_exe setup_tests_win
                powershell_launcher fake_program window_probe run_uninstall
  BUILD_ALWAYS ON  # the sub-build decides itself what changed
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${TW_SETUP_EXE}"
  USES_TERMINAL_BUILD ON
  DEPENDS payload)

# The Windows-side tests run under Wine, which runs the x86-64 build only on an x86-64 host.
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  find_program(TW_WINE wine)
  find_program(TW_WINESERVER wineserver PATHS /usr/lib/wine)
  set(TW_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" "WINEDLLOVERRIDES=mscoree,mshtml="
                  "WINEDEBUG=-all")
  foreach(action up down)
    add_test(NAME setup_wine_${action}
             COMMAND "${CMAKE_COMMAND}" -DACTION=${action} "-DWINE=${TW_WINE}"
                     "-DWINESERVER=${TW_WINESERVER}" "-DLOG=${CMAKE_BINARY_DIR}/wine-${action}.log"
                     -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine_prefix.cmake")
    set_tests_properties(setup_wine_${action} PROPERTIES ENVIRONMENT "${TW_WINE_ENV}"
                         LABELS wine TIMEOUT 300)
  endforeach()
  set_tests_properties(setup_wine_up PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(setup_wine_down PROPERTIES FIXTURES_CLEANUP wine)

  # One Wine process per group keeps the start-up cost down; gtest names the failing cases.
  set(TW_WINE_GROUPS
      "text=*Quoting*:*CommandLine*:*Environment*:*Describe*:Win32Text.*:*RoundTrip*"
      "worker=Worker.*:*WorkerExit*"
      "window=Win32Box.*:Win32Progress.*")
  foreach(group ${TW_WINE_GROUPS})
    string(REPLACE "=" ";" parts "${group}")
    list(GET parts 0 name)
    list(GET parts 1 filter)
    add_test(NAME setup_wine_${name}
             COMMAND "${TW_WINE}" "${TW_WIN_BUILD}/setup_tests_win.exe" "--gtest_filter=${filter}"
             WORKING_DIRECTORY "${TW_WIN_BUILD}")
    set_tests_properties(setup_wine_${name} PROPERTIES ENVIRONMENT "${TW_WINE_ENV}" LABELS wine
                         FIXTURES_REQUIRED wine TIMEOUT 180)
  endforeach()
endif()

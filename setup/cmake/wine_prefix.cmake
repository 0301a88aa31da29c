# cmake -DACTION=up|down -DWINE=<wine> -DWINESERVER=<wineserver> -DLOG=<file> -P wine_prefix.cmake
# Environment: WINEPREFIX (inside the build tree), WINEDLLOVERRIDES, WINEDEBUG.
#
# up: a persistent server for the prefix, the prefix made or updated, and windows unmanaged so
# message boxes behave without a window manager. Every program here gets files as its standard
# streams: a server or helper that kept CTest's pipe would keep CTest waiting for ever.
# down: the server and every Wine process of the prefix stopped.
function(tw_wine)
  execute_process(COMMAND ${ARGN} INPUT_FILE /dev/null OUTPUT_FILE "${LOG}.out" ERROR_FILE "${LOG}.err"
                  RESULT_VARIABLE code TIMEOUT 300)
  file(READ "${LOG}.out" out)
  file(READ "${LOG}.err" err)
  file(APPEND "${LOG}" "$ ${ARGN}\n${out}${err}-> ${code}\n")
  set(code "${code}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${WINE}" OR NOT EXISTS "${WINESERVER}")
  message(FATAL_ERROR "Wine is not installed (wine: '${WINE}', wineserver: '${WINESERVER}'); "
                      "the bootstrap installs wine and wine64.")
endif()

if(ACTION STREQUAL "up")
  file(WRITE "${LOG}" "")
  tw_wine("${WINESERVER}" -k)  # a server left over from an interrupted run
  tw_wine("${WINESERVER}" -p)
  tw_wine("${WINE}" cmd /c exit 0)
  if(NOT code EQUAL 0)
    file(READ "${LOG}" all)
    message(FATAL_ERROR "Wine could not start in $ENV{WINEPREFIX}:\n${all}")
  endif()
  tw_wine("${WINE}" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /t REG_SZ /d N /f)
elseif(ACTION STREQUAL "down")
  tw_wine("${WINESERVER}" -k)
else()
  message(FATAL_ERROR "ACTION must be up or down")
endif()

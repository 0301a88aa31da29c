# Setup's portable sources, shared by the Linux build and the Windows cross build.
set(TW_SETUP_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(TW_SETUP_CORE
    "${TW_SETUP_DIR}/src/flow.cpp"
    "${TW_SETUP_DIR}/src/progress.cpp"
    "${TW_SETUP_DIR}/src/text.cpp"
    "${TW_SETUP_DIR}/src/worker.cpp")

# embedded.cpp in the current binary folder, regenerated when the script, the archive or the
# version (TW_VERSION) changes.
function(tw_embedded out script payload)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DSCRIPT=${script}" "-DPAYLOAD=${payload}" "-DOUT=${out}"
            "-DVERSION=${TW_VERSION}" -P "${TW_SETUP_DIR}/cmake/embed.cmake"
    DEPENDS "${script}" "${payload}" "${TW_SETUP_DIR}/cmake/embed.cmake"
    COMMENT "Embedding install.ps1 and payload.zip")
endfunction()

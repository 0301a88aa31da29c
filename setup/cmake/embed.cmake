# cmake -DSCRIPT=<install.ps1> -DPAYLOAD=<payload.zip> -DVERSION=<x.y.z> -DOUT=<embedded.cpp>
#       -P embed.cmake
# Writes both files into setup as constant byte arrays, so they are written out byte for byte,
# and the application's version as text.
function(tw_bytes var file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # One line per 32 bytes keeps the generated file readable in a diff.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n  " hex "${hex}")
  set(${var}_bytes "${hex}" PARENT_SCOPE)
  set(${var}_size "${size}" PARENT_SCOPE)
endfunction()

tw_bytes(script "${SCRIPT}")
tw_bytes(payload "${PAYLOAD}")
file(WRITE "${OUT}.tmp" "// Generated from install.ps1 and payload.zip at build time.
#include \"setup.h\"

namespace {
// A trailing 0 keeps an empty file a valid array; it is not part of the data.
const unsigned char kScript[] = {
  ${script_bytes}0};
const unsigned char kPayload[] = {
  ${payload_bytes}0};
}  // namespace

const tw::Resources& tw::embedded() {
  static const Resources resources{{reinterpret_cast<const char*>(kScript), ${script_size}},
                                   {reinterpret_cast<const char*>(kPayload), ${payload_size}},
                                   \"${VERSION}\"};
  return resources;
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

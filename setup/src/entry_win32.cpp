#include <windows.h>

#include "setup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Every DLL the process loads from here on, also on the system's behalf, comes from System32.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return tw::run(tw::system(), tw::embedded());
}

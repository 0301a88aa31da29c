/* Runs a program's registered uninstall command the way the system's list of installed
 * programs does: reads UninstallString from HKCU\...\Uninstall\KEY, hands it unchanged to
 * CreateProcess as the command line, waits and returns the command's exit code.
 *   run_uninstall.exe KEY */
#include <windows.h>
#include <wchar.h>

#include "wait_child.h"

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 2;
  wchar_t key[512];
  swprintf(key, 512, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%ls", argv[1]);
  static wchar_t command[32768];
  DWORD size = sizeof command;
  if (RegGetValueW(HKEY_CURRENT_USER, key, L"UninstallString", RRF_RT_REG_SZ, NULL, command, &size))
    return 3;
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) return 4;
  return waitChild(child);
}

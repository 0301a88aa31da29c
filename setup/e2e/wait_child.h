/* Waits for a started process, closes its handles and returns its exit code. */
#ifndef TW_E2E_WAIT_CHILD_H
#define TW_E2E_WAIT_CHILD_H
#include <windows.h>

static int waitChild(PROCESS_INFORMATION child) {
  DWORD code = 127;
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return (int)code;
}

#endif

/* Stands in for Windows PowerShell 5.1 at its system location under Wine: hands its own
 * command line, unchanged, to the Windows build of PowerShell 7 and returns its exit code.
 * The child gets no console window, as setup starts the script: started with no console at
 * all it would exit 0 at once and do nothing. */
#include <windows.h>
#include <wchar.h>

/* The arguments of a command line: everything after the program name, which ends at the
 * closing quote when it starts with one, else at the first blank or tab. */
static const wchar_t *arguments(const wchar_t *line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

int wmain(void) {
  wchar_t folder[MAX_PATH];
  if (!GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH)) return 127;
  const wchar_t *args = arguments(GetCommandLineW());
  const size_t size = wcslen(folder) + wcslen(args) + 64;
  wchar_t *line = HeapAlloc(GetProcessHeap(), 0, size * sizeof(wchar_t));
  wchar_t program[MAX_PATH + 32];
  if (!line) return 127;
  swprintf(program, MAX_PATH + 32, L"%ls\\PowerShell\\7\\pwsh.exe", folder);
  swprintf(line, size, L"\"%ls\" %ls", program, args);

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessW(program, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup,
                      &child))
    return 127;
  DWORD code = 127;
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return (int)code;
}

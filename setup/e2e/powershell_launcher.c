/* Stands in for Windows PowerShell 5.1 at its system location under Wine: hands its command
 * line to the Windows build of PowerShell 7 and returns its exit code. The child gets no
 * console window, as setup starts the script: started with no console at all it would exit 0
 * at once and do nothing.
 *
 * A script given with -File runs with $PSNativeCommandArgumentPassing = 'Legacy', the way of
 * passing arguments to programs that is closest to 5.1's: the options before -File stay, the
 * script runs from -Command and its exit code is passed on. Any other command line (the
 * uninstaller's -EncodedCommand) goes through unchanged. */
#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

#include "wait_child.h"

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

/* Whether the script can run from -Command with every argument kept as it is: a quotation
 * mark anywhere, or an apostrophe in the script's path, would need escaping, so such a
 * command line goes through unchanged instead (setup's never holds one). */
static int rewritable(wchar_t **argv, int file) {
  for (int i = 1; i < file; ++i)
    if (wcschr(argv[i], L'"')) return 0;
  return !wcspbrk(argv[file + 1], L"'\"");
}

/* Appends one argument, in double quotes when it holds a blank. */
static void append(wchar_t *line, size_t size, const wchar_t *arg) {
  const int quote = wcspbrk(arg, L" \t") != NULL || !*arg;
  wcscat_s(line, size, L" ");
  if (quote) wcscat_s(line, size, L"\"");
  wcscat_s(line, size, arg);
  if (quote) wcscat_s(line, size, L"\"");
}

int wmain(void) {
  wchar_t folder[MAX_PATH];
  if (!GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH)) return 127;
  wchar_t program[MAX_PATH + 32];
  swprintf(program, MAX_PATH + 32, L"%ls\\PowerShell\\7\\pwsh.exe", folder);

  const wchar_t *rest = arguments(GetCommandLineW());
  const size_t size = wcslen(program) + 2 * wcslen(rest) + 256;
  wchar_t *line = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size * sizeof(wchar_t));
  if (!line) return 127;
  swprintf(line, size, L"\"%ls\"", program);

  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int file = 0;
  for (int i = 1; argv && i + 1 < argc && !file; ++i)
    if (_wcsicmp(argv[i], L"-File") == 0) file = i;
  if (file && file + 2 == argc && rewritable(argv, file)) {
    for (int i = 1; i < file; ++i) append(line, size, argv[i]);
    wcscat_s(line, size, L" -Command \"$PSNativeCommandArgumentPassing = 'Legacy'; & '");
    wcscat_s(line, size, argv[file + 1]);
    wcscat_s(line, size, L"'; exit $LASTEXITCODE\"");
  } else {
    wcscat_s(line, size, L" ");
    wcscat_s(line, size, rest);
  }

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
  return waitChild(child);
}

/* One Windows program that stands in for every program the installation script runs under
 * Wine: the Python launcher, the base and the environment interpreters, the package manager
 * and the development tools. It acts by its own file name and appends one line per run to
 * %TW_FAKE_DIR%\calls.log: its full path, the working folder and each argument, separated by
 * tabs. The test steers it through files in %TW_FAKE_DIR%:
 *   python.txt  the interpreter path that py.exe reports for the probe (absent: no Python)
 *   tools.txt   "Name=path" lines: what the tool query of the interpreter answers
 *   winget.txt  what the interpreter answers when asked for the winget packages
 *   exit.txt    "program<TAB>argument<TAB>code" lines: a run of that program with that
 *               argument among its arguments ends with that code
 *   icon.ico    the icon that the icon fetcher "fetches"
 *   hold.txt    holder.exe opens the file named there without delete sharing and waits */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <shellapi.h>
#include <wchar.h>

static wchar_t fakeDir[MAX_PATH];

static void utf8Out(FILE *out, const wchar_t *text) {
  char buffer[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (n > 0) fputs(buffer, out);
}

static void printLine(const wchar_t *text) {
  char buffer[8192];
  DWORD written = 0;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer - 2, NULL, NULL);
  if (n <= 0) n = 1;
  buffer[n - 1] = '\r';
  buffer[n] = '\n';
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, (DWORD)n + 1, &written, NULL);
}

static void inFakeDir(wchar_t *out, const wchar_t *name) {
  swprintf(out, MAX_PATH, L"%ls\\%ls", fakeDir, name);
}

/* A steering file's text; 0 when it does not exist. */
static int readLines(const wchar_t *name, wchar_t *out, int size) {
  wchar_t path[MAX_PATH];
  inFakeDir(path, name);
  FILE *in = _wfopen(path, L"rb");
  if (!in) return 0;
  char bytes[16384];
  size_t n = fread(bytes, 1, sizeof bytes - 1, in);
  fclose(in);
  bytes[n] = 0;
  MultiByteToWideChar(CP_UTF8, 0, bytes, -1, out, size);
  return 1;
}

/* The next line at *cursor, NUL-terminated in place; NULL after the last. */
static wchar_t *nextLine(wchar_t **cursor) {
  while (**cursor == L'\r' || **cursor == L'\n') ++*cursor;
  if (!**cursor) return NULL;
  wchar_t *line = *cursor;
  *cursor += wcscspn(line, L"\r\n");
  if (**cursor) *(*cursor)++ = 0;
  return line;
}

static void record(int argc, wchar_t **argv, const wchar_t *self) {
  wchar_t path[MAX_PATH], cwd[MAX_PATH];
  inFakeDir(path, L"calls.log");
  GetCurrentDirectoryW(MAX_PATH, cwd);
  HANDLE lock = CreateMutexW(NULL, FALSE, L"tw-fake-calls");
  WaitForSingleObject(lock, INFINITE);
  FILE *out = _wfopen(path, L"ab");
  if (out) {
    utf8Out(out, self);
    fputc('\t', out);
    utf8Out(out, cwd);
    for (int i = 1; i < argc; ++i) {
      fputc('\t', out);
      utf8Out(out, argv[i]);
    }
    fputc('\n', out);
    fclose(out);
  }
  ReleaseMutex(lock);
}

/* The exit code that exit.txt gives this run, or 0. */
static int exitCode(int argc, wchar_t **argv, const wchar_t *name) {
  static wchar_t text[16384];
  if (!readLines(L"exit.txt", text, 16384)) return 0;
  wchar_t *cursor = text;
  for (wchar_t *line; (line = nextLine(&cursor));) {
    wchar_t *tab1 = wcschr(line, L'\t');
    wchar_t *tab2 = tab1 ? wcschr(tab1 + 1, L'\t') : NULL;
    if (!tab2) continue;
    *tab1 = *tab2 = 0;
    if (_wcsicmp(line, name) != 0) continue;
    for (int i = 1; i < argc; ++i)
      if (wcscmp(argv[i], tab1 + 1) == 0) return _wtoi(tab2 + 1);
  }
  return 0;
}

static const wchar_t *baseName(const wchar_t *path) {
  const wchar_t *slash = wcsrchr(path, L'\\');
  return slash ? slash + 1 : path;
}

static void folderOf(const wchar_t *path, wchar_t *out) {
  wcscpy(out, path);
  wchar_t *slash = wcsrchr(out, L'\\');
  if (slash) *slash = 0;
}

static int endsWith(const wchar_t *text, const wchar_t *tail) {
  size_t a = wcslen(text), b = wcslen(tail);
  return a >= b && _wcsicmp(text + a - b, tail) == 0;
}

static int python(int argc, wchar_t **argv, const wchar_t *self) {
  wchar_t path[MAX_PATH], folder[MAX_PATH];
  if (argc >= 4 && wcscmp(argv[1], L"-m") == 0 && wcscmp(argv[2], L"venv") == 0) {
    swprintf(path, MAX_PATH, L"%ls\\Scripts", argv[3]);
    CreateDirectoryW(argv[3], NULL);
    CreateDirectoryW(path, NULL);
    swprintf(path, MAX_PATH, L"%ls\\Scripts\\python.exe", argv[3]);
    CopyFileW(self, path, FALSE);
    swprintf(path, MAX_PATH, L"%ls\\Scripts\\pythonw.exe", argv[3]);
    CopyFileW(self, path, FALSE);
    return 0;
  }
  if (argc >= 4 && wcscmp(argv[1], L"-m") == 0 && wcscmp(argv[2], L"pip") == 0) {
    /* The console programs that these packages bring, beside the interpreter. */
    folderOf(self, folder);
    for (int i = 3; i < argc; ++i) {
      const wchar_t *program = wcsncmp(argv[i], L"platformio", 10) == 0 ? L"pio.exe"
                               : wcsncmp(argv[i], L"pyocd", 5) == 0     ? L"pyocd.exe"
                                                                        : NULL;
      if (!program) continue;
      swprintf(path, MAX_PATH, L"%ls\\%ls", folder, program);
      CopyFileW(self, path, FALSE);
    }
    return 0;
  }
  if (argc >= 3 && wcscmp(argv[1], L"-c") == 0) {
    if (wcsstr(argv[2], L"resolve(")) {
      static wchar_t text[16384];
      const wchar_t *answer = L"";
      if (argc >= 4 && readLines(L"tools.txt", text, 16384)) {
        wchar_t *cursor = text;
        for (wchar_t *line; (line = nextLine(&cursor));) {
          wchar_t *eq = wcschr(line, L'=');
          if (eq && (size_t)(eq - line) == wcslen(argv[3]) && wcsncmp(line, argv[3], eq - line) == 0) answer = eq + 1;
        }
      }
      printLine(answer);
    } else if (wcsstr(argv[2], L"WINGET_IDS")) {
      static wchar_t text[16384];
      if (readLines(L"winget.txt", text, 16384)) {
        wchar_t *cursor = text;
        for (wchar_t *line; (line = nextLine(&cursor));) printLine(line);
      }
    } else if (wcsstr(argv[2], L"sys.executable")) {
      printLine(self);
    }
    return 0;
  }
  if (argc >= 2 && endsWith(argv[1], L"\\packaging\\fetch_brand.py")) {
    /* packaging\fetch_brand.py -> assets beside packaging */
    folderOf(argv[1], folder);
    folderOf(folder, path);
    wcscat(path, L"\\assets");
    CreateDirectoryW(path, NULL);
    wchar_t icon[MAX_PATH], target[MAX_PATH];
    inFakeDir(icon, L"icon.ico");
    swprintf(target, MAX_PATH, L"%ls\\tuftwillow.ico", path);
    if (!CopyFileW(icon, target, FALSE)) return 1;
    swprintf(target, MAX_PATH, L"%ls\\source.json", path);
    FILE *out = _wfopen(target, L"wb");
    if (!out) return 1;
    fputs("{\"url\": \"https://tuftwillow.test/favicon.ico\"}\n", out);
    fclose(out);
    return 0;
  }
  return 0;
}

static int launcher(int argc, wchar_t **argv) {
  static wchar_t answer[MAX_PATH];
  int probe = 0;
  for (int i = 1; i < argc; ++i) probe |= wcscmp(argv[i], L"-c") == 0;
  if (!probe || !readLines(L"python.txt", answer, MAX_PATH)) return 1;
  answer[wcscspn(answer, L"\r\n")] = 0;
  printLine(answer);
  return 0;
}

/* Keeps the file named in hold.txt open, without delete sharing, until it is ended. */
static int holder(void) {
  static wchar_t path[MAX_PATH];
  if (!readLines(L"hold.txt", path, MAX_PATH)) return 1;
  path[wcscspn(path, L"\r\n")] = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  printLine(L"holding");
  Sleep(INFINITE);
  return 0;
}

int wmain(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  if (!GetEnvironmentVariableW(L"TW_FAKE_DIR", fakeDir, MAX_PATH)) return 120;
  record(argc, argv, self);
  const wchar_t *name = baseName(self);
  int code = exitCode(argc, argv, name);
  if (code) return code;
  if (_wcsicmp(name, L"py.exe") == 0) return launcher(argc, argv);
  if (_wcsicmp(name, L"python.exe") == 0 || _wcsicmp(name, L"pythonw.exe") == 0) return python(argc, argv, self);
  if (_wcsicmp(name, L"holder.exe") == 0) return holder();
  return 0;
}

/* Reads a top-level window back for the end-to-end test under Wine:
 *   window_probe.exe CLASS CAPTION SECONDS [SKIP]
 * waits up to SECONDS for a visible top-level window of that class and caption other than the
 * window with the handle SKIP (decimal), then prints "window HANDLE LEFT TOP RIGHT BOTTOM" and
 * one "child CLASS<TAB>TEXT" line per child window (line feeds in a text as \n), in UTF-8;
 * exit code 1 when none appeared. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static void put(const wchar_t *text) {
  char buffer[8192];
  DWORD written = 0;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (n > 1) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, (DWORD)n - 1, &written, NULL);
}

static BOOL CALLBACK child(HWND window, LPARAM unused) {
  (void)unused;
  wchar_t cls[128], text[4096], line[4400];
  GetClassNameW(window, cls, 128);
  GetWindowTextW(window, text, 4096);
  swprintf(line, 4400, L"child %ls\t", cls);
  put(line);
  for (wchar_t *c = text; *c; ++c) {
    wchar_t one[2] = {*c, 0};
    if (*c != L'\r') put(*c == L'\n' ? L"\\n" : one);
  }
  put(L"\n");
  return TRUE;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 4 && argc != 5) return 2;
  const int tries = _wtoi(argv[3]) * 20;
  const unsigned long long skip = argc == 5 ? wcstoull(argv[4], NULL, 10) : 0;
  for (int i = 0; i < tries; ++i) {
    HWND window = FindWindowW(argv[1], argv[2]);
    if (window && (unsigned long long)(ULONG_PTR)window != skip && IsWindowVisible(window)) {
      RECT r;
      wchar_t line[160];
      GetWindowRect(window, &r);
      swprintf(line, 160, L"window %llu %ld %ld %ld %ld\n", (unsigned long long)(ULONG_PTR)window,
               r.left, r.top, r.right, r.bottom);
      put(line);
      EnumChildWindows(window, child, 0);
      return 0;
    }
    Sleep(50);
  }
  return 1;
}

// Win32 layer. Only KERNEL32 and msvcrt are linked; user32, gdi32 and comctl32 are bound by
// name on first use and loaded from the system folder only, so a planted DLL of the same name
// beside setup (a downloads folder) is never picked up.
#define _CRT_RAND_S
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "setup.h"
#include "win32.h"

namespace tw {

// Converts UTF-8 to UTF-16 in two calls, the first of which only measures. Text with an embedded
// NUL is refused, since Win32 would silently stop reading there and act on a shorter name. Empty
// text returns early because the conversion call treats length 0 as an error.
std::optional<std::wstring> w(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring out;
  if (text.empty()) return out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The way back from UTF-16, measured and converted like w. The lengths are explicit, so no
// terminator ends up in the result: a single "é" measures 2 bytes.
std::string utf8(std::wstring_view text) {
  std::string out;
  if (text.empty()) return out;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// The pointer is borrowed from the optional and is valid as long as that lives. An absent string
// becomes null.
const wchar_t* ptr(const std::optional<std::wstring>& s) { return s ? s->c_str() : nullptr; }

// Text from a call of the Win32 (buffer, size) kind, which returns the length written when it
// fits, the size it needs (with the terminator) when not, and 0 on failure. The needed size
// may grow between two calls (a variable changed), so the call is repeated until it fits.
// False when the call fails; GetLastError tells why.
template <class Call>
bool grown(std::wstring& out, Call call) {
  // Room for the usual path, so that most calls need one round.
  out.resize(MAX_PATH + 1);
  for (;;) {
    const DWORD n = call(out.data(), static_cast<DWORD>(out.size()));
    // `out` still holds the filler at this point, so callers must not use it after false.
    if (n == 0) return false;
    // A length that fits excludes the terminator and is thus below the size. With a 300-character
    // value the first call returns 301 for a buffer of 261, the buffer grows to 301, and the
    // second call returns 300 and fits.
    const bool fits = n < out.size();
    out.resize(n);
    if (fits) return true;
  }
}

// A system procedure bound by name and resolved on first call.
template <class F>
class Proc;

// Takes the signature apart so that the pointer type can carry the WINAPI calling convention,
// which a plain R(A...) would lose on 32-bit Windows.
template <class R, class... A>
class Proc<R(A...)> {
 public:
  using Fn = R(WINAPI*)(A...);
  // Stores just two pointers, so defining the globals below loads no DLL.
  constexpr Proc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

  Fn get() {
    if (!resolved_) {
      // Set before the attempt, so a missing DLL or procedure is remembered as null and not looked
      // up again. There is no lock here: the first call of a Proc must not coincide with another
      // thread's.
      resolved_ = true;
      if (HMODULE module = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name_)));
    }
    return fn_;
  }

  R operator()(A... args) {
    const Fn fn = get();
    // A missing procedure yields the zero value of its result type. For MessageBoxW that is 0,
    // which is not the Yes answer.
    return fn ? fn(args...) : R();
  }

 private:
  const wchar_t* dll_;
  const char* name_;
  Fn fn_ = nullptr;
  bool resolved_ = false;
};

// GetProcAddress gives an untyped address, so nothing checks these signatures; each must match the
// Win32 declaration exactly.
Proc<int(HWND, LPCWSTR, LPCWSTR, UINT)> messageBoxW{L"user32.dll", "MessageBoxW"};
Proc<HWND(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)>
    createWindowExW{L"user32.dll", "CreateWindowExW"};
Proc<BOOL(HWND, int)> showWindow{L"user32.dll", "ShowWindow"};
Proc<BOOL(HWND)> updateWindow{L"user32.dll", "UpdateWindow"};
Proc<BOOL(HWND)> destroyWindow{L"user32.dll", "DestroyWindow"};
Proc<BOOL(LPMSG, HWND, UINT, UINT, UINT)> peekMessageW{L"user32.dll", "PeekMessageW"};
Proc<BOOL(const MSG*)> translateMessage{L"user32.dll", "TranslateMessage"};
Proc<LRESULT(const MSG*)> dispatchMessageW{L"user32.dll", "DispatchMessageW"};
Proc<int(int)> getSystemMetrics{L"user32.dll", "GetSystemMetrics"};
Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> sendMessageW{L"user32.dll", "SendMessageW"};
// Absent before Windows 10, which is why dpiAware tests it with get() before calling it.
Proc<BOOL(HANDLE)> setProcessDpiAwarenessContext{L"user32.dll", "SetProcessDpiAwarenessContext"};
Proc<BOOL()> setProcessDPIAware{L"user32.dll", "SetProcessDPIAware"};
Proc<HGDIOBJ(int)> getStockObject{L"gdi32.dll", "GetStockObject"};
// Inside the method Win32::initCommonControls a global of the same name would be hidden, hence the
// different one.
Proc<void()> initCommonControlsProc{L"comctl32.dll", "InitCommonControls"};

// The system's description of `code`, without the trailing line break.
std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, which is
  // why a pointer to the pointer is passed. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // as there are no arguments to fill them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // On failure n is 0 and `text` stays null, which gives an empty message and so the numeric form
  // below.
  std::wstring message(text ? text : L"", n);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' '))
    message.pop_back();
  if (message.empty()) return "error " + std::to_string(code);
  return utf8(message);
}

// Kind::missing stands for ERROR_PATH_NOT_FOUND, a missing folder on the way. ERROR_FILE_NOT_FOUND
// falls under other. The system's code goes into the text, and err.code stays 0.
Error failure(const std::string& operation, const std::string& path, DWORD code) {
  Error err;
  err.kind = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? Error::Kind::exists
             : code == ERROR_PATH_NOT_FOUND                            ? Error::Kind::missing
                                                                       : Error::Kind::other;
  err.what = operation + " " + path + ": " + reason(code);
  return err;
}

// For text that w refused. No system call has been made by then, so GetLastError would say nothing
// about it.
Error badText(const std::string& operation, const std::string& path) {
  return failure(operation, path, ERROR_INVALID_NAME);
}

HANDLE openNull(DWORD access) {
  // The handle must be inheritable, or CreateProcessW would reject it in the handle list that
  // spawn passes.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     0, nullptr);
}

// Starts `process` hidden with the given standard handles, and only those, inherited.
Status spawn(const Process& process, HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION& pi) {
  // All text is converted and checked before the attribute list exists, so these early returns
  // have nothing to clean up.
  const auto program = w(process.program);
  // Not const, because CreateProcessW may write into the command line buffer.
  auto line = w(commandLine(process.program, process.args));
  const auto dir = process.dir.empty() ? std::optional<std::wstring>() : w(process.dir);
  std::wstring block;
  if (process.env) {
    for (const auto& entry : *process.env) {
      const auto wide = w(entry);
      if (!wide) return badText("start", process.program);
      // Each entry ends with a NUL and the block with one more: A=1 and B=2 become "A=1\0B=2\0\0".
      block += *wide;
      block += L'\0';
    }
    block += L'\0';
  }
  // `dir` is also absent when no folder was asked for, so it counts as bad text only if
  // process.dir was not empty.
  if (!program || !line || (!process.dir.empty() && !dir)) return badText("start", process.program);

  HANDLE handles[3] = {in, out, err};
  DWORD count = 0;
  for (HANDLE h : {in, out, err}) {
    bool seen = false;
    // Keeps each handle once, since a duplicate in the list makes CreateProcessW fail. launch
    // passes one handle three times and ends with a count of 1; run passes the null device and the
    // log twice and ends with 2.
    for (DWORD i = 0; i < count; ++i) seen = seen || handles[i] == h;
    if (!seen) handles[count++] = h;
  }
  SIZE_T size = 0;
  // This call is expected to fail; it is made for the size it reports.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return failure("start", process.program, GetLastError());
  Status status;
  // The list keeps a pointer to `handles` and does not copy it, so the array must live until the
  // process has been created.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    status = failure("start", process.program, GetLastError());
  } else {
    STARTUPINFOEXW si{};
    // The size of the extended structure, which goes together with EXTENDED_STARTUPINFO_PRESENT
    // below.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes;
    // Inheritance has to be on for the standard handles to arrive, and the attribute list narrows
    // it to those. The Unicode flag is needed because the environment block is UTF-16. On success
    // the caller owns both handles in `pi`.
    if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        process.env ? block.data() : nullptr, ptr(dir), &si.StartupInfo, &pi))
      status = failure("start", process.program, GetLastError());
  }
  // Reached on success and on failure alike once the list has been initialized.
  DeleteProcThreadAttributeList(attributes);
  return status;
}

class Win32 final : public Platform {
 public:
  // Has to run before the process creates a window, as the awareness is fixed from then on. Where
  // the per-monitor call is missing, the older system-wide one is used.
  void dpiAware() override {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the handle value -4.
    if (setProcessDpiAwarenessContext.get())
      setProcessDpiAwarenessContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
    else
      setProcessDPIAware();
  }

  std::string windowsFolder() override {
    // Under Remote Desktop services GetWindowsDirectoryW can name a private folder of the user;
    // this call names the shared one.
    std::wstring path;
    if (!grown(path, [](wchar_t* buffer, DWORD size) { return GetSystemWindowsDirectoryW(buffer, size); }))
      return "";
    return utf8(path);
  }

  std::optional<std::string> env(const std::string& name) override {
    const auto wide = w(name);
    if (!wide) return std::nullopt;
    std::wstring value;
    const bool found = grown(value, [&](wchar_t* buffer, DWORD size) {
      SetLastError(ERROR_SUCCESS);  // an empty value is 0 with no error
      return GetEnvironmentVariableW(wide->c_str(), buffer, size);
    });
    if (found) return utf8(value);
    // Separates an unset variable from an empty one. grown returns false for both, so the last
    // error decides.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of NUL-terminated strings ended by an empty one. Entries that begin with
    // "=", which hold the current folder of each drive, are passed on too.
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) out.push_back(utf8(e));
    FreeEnvironmentStringsW(block);
    return out;
  }

  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    // The converted strings are temporaries that live until the end of this statement, so the
    // pointers hold for the whole call.
    return messageBoxW(nullptr, ptr(w(text)), ptr(w(caption)), flags);
  }

  Status launch(const Process& process) override {
    const HANDLE null = openNull(GENERIC_READ | GENERIC_WRITE);
    if (null == INVALID_HANDLE_VALUE) return failure("open", "NUL", GetLastError());
    PROCESS_INFORMATION pi{};
    Status err = spawn(process, null, null, null, pi);
    // The child has inherited its own copy, so its standard handles stay open.
    CloseHandle(null);
    if (err) return err;
    // Closing these handles does not end the program; setup merely gives up its access to it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
  }

  char separator() override { return '\\'; }

  Status tempDir(std::string& dir) override {
    // 0 means the system has no temporary folder (or one too long for it).
    std::wstring path;
    // GetTempPathW takes the size first, unlike the other calls, so the lambda swaps the
    // arguments.
    if (!grown(path, [](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); }))
      return failure("create folder", "in the temporary folder", GetLastError());
    dir = utf8(path);
    return std::nullopt;
  }

  std::uint32_t random() override {
    unsigned value = 0;
    // The C library declares rand_s only when _CRT_RAND_S is defined before its headers are
    // included.
    rand_s(&value);
    return value;
  }

  Status makeDir(const std::string& path, unsigned) override {
    // The mode has no counterpart here: the folder takes its access rights from its parent.
    const auto wide = w(path);
    if (!wide) return badText("create folder", path);
    if (!CreateDirectoryW(wide->c_str(), nullptr))
      return failure("create folder", path, GetLastError());
    return std::nullopt;
  }

  Status writeFile(const std::string& path, std::string_view bytes, unsigned) override {
    const auto wide = w(path);
    if (!wide) return badText("create", path);
    // Share mode 0 keeps other programs from opening the file until it is complete. An existing
    // file is emptied.
    const HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure("create", path, GetLastError());
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      // At most 1 MiB at a time, which also keeps the size within a DWORD: 2.5 MiB takes three
      // writes. Empty content skips the loop and leaves an empty file.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
      if (!WriteFile(file, bytes.data() + done, chunk, &n, nullptr)) {
        // Saved before CloseHandle, which may replace the last error.
        const DWORD code = GetLastError();
        CloseHandle(file);
        return failure("write", path, code);
      }
      done += n;
    }
    CloseHandle(file);
    return std::nullopt;
  }

  Status openLog(const std::string& path, unsigned, Handle& log) override {
    const auto wide = w(path);
    if (!wide) return badText("open", path);
    // Inheritable because run hands this handle to the script as its output.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure("open", path, GetLastError());
    // OPEN_ALWAYS keeps old content. The file pointer is still at 0, so setting the end there
    // empties the file.
    if (!SetEndOfFile(file)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return failure("open", path, code);
    }
    log = reinterpret_cast<Handle>(file);
    return std::nullopt;
  }

  void close(Handle file) override { CloseHandle(reinterpret_cast<HANDLE>(file)); }

  void removeTree(const std::string& path) override {
    // A path that cannot be converted removes nothing.
    if (const auto wide = w(path)) remove(*wide);
  }

  Exit run(const Process& process, Handle log) override {
    const HANDLE null = openNull(GENERIC_READ);
    if (null == INVALID_HANDLE_VALUE) return {0, failure("open", "NUL", GetLastError())};
    const auto file = reinterpret_cast<HANDLE>(log);
    PROCESS_INFORMATION pi{};
    // The same handle serves output and errors, so both advance one file position and do not
    // overwrite each other.
    Status err = spawn(process, null, file, file, pi);
    CloseHandle(null);
    if (err) return {0, err};
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // The whole 32-bit code is kept, so a crash such as 0xC0000005 stays recognizable in
    // Exit::code.
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return {code, {}};
  }

  void initCommonControls() override { initCommonControlsProc(); }
  int metric(int index) override { return getSystemMetrics(index); }

  Window createWindow(unsigned long exStyle, const char* cls, const char* text,
                      unsigned long style, int x, int y, int width, int height,
                      Window parent) override {
    const auto wideClass = w(cls);
    // A null text must not reach w, because a string_view cannot be built from a null pointer. The
    // class name has no such check and must be given.
    const auto wideText = text ? w(text) : std::nullopt;
    return createWindowExW(exStyle, ptr(wideClass), ptr(wideText), style, x, y, width, height,
                           static_cast<HWND>(parent), nullptr, nullptr, nullptr);
  }

  void* stockObject(int index) override { return getStockObject(index); }

  void send(Window window, unsigned message, std::uintptr_t wparam,
            std::intptr_t lparam) override {
    sendMessageW(static_cast<HWND>(window), message, wparam, lparam);
  }

  void show(Window window, int how) override { showWindow(static_cast<HWND>(window), how); }
  void update(Window window) override { updateWindow(static_cast<HWND>(window)); }
  void destroy(Window window) override { destroyWindow(static_cast<HWND>(window)); }

  void pump() override {
    MSG message;
    // Returns at once when the queue is empty, unlike GetMessageW. The null window covers all
    // windows of the calling thread, so the thread that created the window has to call this.
    while (peekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      translateMessage(&message);
      dispatchMessageW(&message);
    }
  }

  void sleep(unsigned milliseconds) override { Sleep(milliseconds); }

 private:
  // Depth first; a junction or link inside goes itself, its target is left alone.
  static void remove(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Following these two would lead back into the folder itself or up into its parent.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        const DWORD attributes = found.dwFileAttributes;
        // Windows refuses to delete a read-only file, so the attribute is cleared first.
        if (attributes & FILE_ATTRIBUTE_READONLY)
          SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
          DeleteFileW(path.c_str());
        else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
          RemoveDirectoryW(path.c_str());
        else
          remove(path);
      } while (FindNextFileW(find, &found));
      // Closed before the folder is removed, as an open search keeps the folder in use.
      FindClose(find);
    }
    // Fails without notice if something inside could not be deleted, and the folder stays.
    RemoveDirectoryW(dir.c_str());
  }
};

}  // namespace

Platform& system() {
  // Created on first use and shared by every caller, the worker thread included.
  static Win32 platform;
  return platform;
}

}  // namespace tw

// The thin layer between setup's portable logic and the operating system.
// platform_win32.cpp and platform_posix.cpp each implement it; the build picks one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// A failed step: the script's non-zero exit code, or the failed operation's description.
struct Error {
  enum class Kind {
    exit,     // the script ran and ended with `code`
    exists,   // the path is already taken
    missing,  // a parent folder of the path does not exist
    other,
  };
  Kind kind = Kind::other;
  std::uint32_t code = 0;
  std::string what;  // operation, path and the system's reason
};

using Status = std::optional<Error>;  // empty: the step succeeded

// An open file: a HANDLE on Windows, a descriptor elsewhere.
using Handle = std::intptr_t;

struct Process {
  std::string program;             // full path, never searched for
  std::vector<std::string> args;   // without the program itself
  std::string dir;                 // working folder; empty: setup's own
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent: setup's own
};

struct Exit {
  std::uint32_t code = 0;
  Status err;  // the start error, when the program could not be started
};

using Window = void*;

class Platform {
 public:
  virtual ~Platform() = default;

  // Process and dialogs.
  virtual void dpiAware() = 0;
  virtual std::optional<std::string> env(const std::string& name) = 0;
  // The system's own Windows folder as the system reports it; empty where there is none.
  virtual std::string windowsFolder() = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value", in the system's order
  virtual int messageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
  // Starts hidden with the null device as standard handles and does not wait.
  virtual Status launch(const Process& process) = 0;

  // Files and the script process.
  virtual char separator() = 0;
  // The user's temporary folder; fails as creating the staging folder when the system has none.
  virtual Status tempDir(std::string& dir) = 0;
  virtual std::uint32_t random() = 0;
  virtual Status makeDir(const std::string& path, unsigned mode) = 0;  // fails if it exists
  virtual Status writeFile(const std::string& path, std::string_view bytes, unsigned mode) = 0;
  // Read/write, shared, created if missing and emptied if present.
  virtual Status openLog(const std::string& path, unsigned mode, Handle& log) = 0;
  virtual void close(Handle file) = 0;
  virtual void removeTree(const std::string& path) = 0;  // errors ignored; links are not followed
  // Runs hidden with stdin from the null device and stdout/stderr on `log`; waits without limit.
  virtual Exit run(const Process& process, Handle log) = 0;

  // The progress window (Win32 semantics; elsewhere createWindow returns null).
  virtual void initCommonControls() = 0;
  virtual int metric(int index) = 0;
  virtual Window createWindow(unsigned long exStyle, const char* cls, const char* text,
                              unsigned long style, int x, int y, int width, int height,
                              Window parent) = 0;
  virtual void* stockObject(int index) = 0;
  virtual void send(Window window, unsigned message, std::uintptr_t wparam,
                    std::intptr_t lparam) = 0;
  virtual void show(Window window, int how) = 0;
  virtual void update(Window window) = 0;
  virtual void destroy(Window window) = 0;
  virtual void pump() = 0;  // dispatches every pending message of the thread
  virtual void sleep(unsigned milliseconds) = 0;
};

// The platform this executable was built for.
Platform& system();

}  // namespace tw

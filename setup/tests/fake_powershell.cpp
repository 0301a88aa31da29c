// Stands in for powershell.exe in the worker tests.
//
// With "-File PATH" it runs the tiny command language in PATH (after the byte-order mark):
//   out TEXT / err TEXT   write TEXT and a line feed to stdout / stderr, unbuffered
//   report                write "arg:HEX" for each argument and "env:HEX" for each
//                         environment entry (HEX: the UTF-8 bytes), then "stdin:N" with the
//                         number of bytes readable from stdin
//   copy DIR              copy the script file and the archive (TW_SETUP_PAYLOAD) into DIR
//   mkdir                 make "payload/TuftWillow-Flasher/x.txt" beside the script, as the
//                         real script's extraction does
//   handle                write "handle:open" or "handle:closed" for the handle or descriptor
//                         number in $TW_FAKE_HANDLE
//   exit N                end with exit code N (otherwise 0)
// Without "-File" (a launch) it writes its arguments and working folder to $TW_FAKE_OUT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include "win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) out.push_back(tw::utf8(wide[i]));
  LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
#endif
  return out;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) out.push_back(tw::utf8(e));
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) out.push_back(*e);
#endif
  return out;
}

void put(int stream, const std::string& text) {
  const std::string line = text + "\n";
#ifdef _WIN32
  DWORD n = 0;
  WriteFile(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), line.data(),
            static_cast<DWORD>(line.size()), &n, nullptr);
#else
  if (write(stream, line.data(), line.size()) < 0) std::exit(90);
#endif
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::size_t stdinBytes() {
  std::size_t n = 0;
#ifdef _WIN32
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got)
    n += got;
#else
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(0, buffer, sizeof buffer)) > 0) n += static_cast<std::size_t>(got);
#endif
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

#ifdef _WIN32
const char kSep = '\\';
void makeDir(const std::string& path) { CreateDirectoryW(tw::w(path)->c_str(), nullptr); }
std::string workingDir() {
  wchar_t dir[MAX_PATH];
  return tw::utf8(std::wstring(dir, GetCurrentDirectoryW(MAX_PATH, dir)));
}
std::string envValue(const char* name) {
  wchar_t value[4096];
  const DWORD n = GetEnvironmentVariableW(tw::w(name)->c_str(), value, 4096);
  return tw::utf8(std::wstring(value, n));
}
// The test's handle is a signalled event: resetting it tells the test, beyond doubt, that
// this process could reach it.
bool isOpen(unsigned long long handle) { return ResetEvent(reinterpret_cast<HANDLE>(handle)); }
#else
const char kSep = '/';
void makeDir(const std::string& path) { mkdir(path.c_str(), 0700); }
std::string workingDir() {
  char dir[4096];
  return getcwd(dir, sizeof dir) ? dir : "";
}
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
bool isOpen(unsigned long long fd) { return fcntl(static_cast<int>(fd), F_GETFD) != -1; }
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  std::string script;
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-File") script = args[i + 1];

  if (script.empty()) {
    std::string text = "cwd:" + hex(workingDir()) + "\n";
    for (const auto& a : args) text += "arg:" + hex(a) + "\n";
    spill(envValue("TW_FAKE_OUT"), text);
    return 0;
  }

  std::istringstream lines(slurp(script).substr(3));
  const std::string folder = script.substr(0, script.find_last_of(kSep));
  std::string line;
  while (std::getline(lines, line)) {
    const std::string verb = line.substr(0, line.find(' '));
    const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "out") put(1, rest);
    if (verb == "err") put(2, rest);
    if (verb == "report") {
      for (const auto& a : args) put(1, "arg:" + hex(a));
      for (const auto& e : environment()) put(1, "env:" + hex(e));
      put(1, "stdin:" + std::to_string(stdinBytes()));
    }
    if (verb == "copy") {
      spill(rest + kSep + "install.ps1", slurp(script));
      spill(rest + kSep + "payload.zip", slurp(envValue("TW_SETUP_PAYLOAD")));
    }
    if (verb == "mkdir") {
      makeDir(folder + kSep + "payload");
      makeDir(folder + kSep + "payload" + kSep + "TuftWillow-Flasher");
      spill(folder + kSep + "payload" + kSep + "TuftWillow-Flasher" + kSep + "x.txt", "x");
    }
    if (verb == "handle")
      put(1, isOpen(std::strtoull(envValue("TW_FAKE_HANDLE").c_str(), nullptr, 10)) ? "handle:open"
                                                                                   : "handle:closed");
    if (verb == "exit") return static_cast<int>(std::strtoul(rest.c_str(), nullptr, 10));
  }
  return 0;
}

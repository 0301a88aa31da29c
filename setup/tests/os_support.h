// File and environment helpers for tests that run on Linux and, cross-built, under Wine.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include "win32.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#endif

namespace tw::testing {

#ifdef _WIN32
inline const char kSep = '\\';
inline const char* kFake = "fake_powershell.exe";
inline const char* kPowerShell = "powershell.exe";
// GetTempPathW looks at TMP before TEMP, so a test that redirects the temporary folder has to deal
// with both.
inline const std::vector<const char*> kTempVars{"TMP", "TEMP"};
// w gives no value for text with an embedded NUL, and its result is dereferenced here without a
// check, so name and value must hold no NUL. The same holds for the paths passed to the helpers
// below.
inline void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(w(name)->c_str(), w(value)->c_str());
}
// A null value deletes the variable, which is different from setting it to an empty string.
inline void unsetEnv(const std::string& name) { SetEnvironmentVariableW(w(name)->c_str(), nullptr); }
inline std::string selfPath() {
  wchar_t path[MAX_PATH];
  // A null module means the running executable. The returned length leaves out the terminator, so
  // the string gets exactly the path, and a failure, which returns 0, gives an empty string.
  return utf8(std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH)));
}
inline std::string realTemp() {
  wchar_t path[MAX_PATH + 1];
  // GetTempPathW ends its result with a backslash, which path() detects and does not double.
  return utf8(std::wstring(path, GetTempPathW(MAX_PATH + 1, path)));
}
// The result is ignored, so an existing folder passes silently. Only the last component is
// created; its parent must exist.
inline void makeDir(const std::string& path) { CreateDirectoryW(w(path)->c_str(), nullptr); }
inline bool exists(const std::string& path) {
  return GetFileAttributesW(w(path)->c_str()) != INVALID_FILE_ATTRIBUTES;
}
// Windows has no execute permission bit to set; the empty function lets tests call it on both
// systems.
inline void makeExecutable(const std::string&) {}
// An inheritable handle, as another part of the process might leave open; its number.
inline unsigned long long openInheritable() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The event is manual-reset and starts signalled, so waiting on it does not change it and
  // untouched can be asked repeatedly.
  return reinterpret_cast<unsigned long long>(CreateEventW(&inherit, TRUE, TRUE, nullptr));
}
// Whether no other process has reset the event.
inline bool untouched(unsigned long long h) {
  // A timeout of 0 polls instead of blocking.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_OBJECT_0;
}
inline void closeInheritable(unsigned long long h) { CloseHandle(reinterpret_cast<HANDLE>(h)); }
inline std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(w(dir + "\\*")->c_str(), &found);
  // A folder that cannot be searched gives an empty list, just as an empty one does.
  if (find == INVALID_HANDLE_VALUE) return out;
  // FindFirstFileW has already delivered the first entry, so it must be handled before
  // FindNextFileW overwrites it.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back(utf8(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return out;
}
inline std::ifstream reader(const std::string& path) {
  // The wide path keeps non-ASCII names intact, and binary mode stops line ends from being
  // translated.
  return std::ifstream(w(path)->c_str(), std::ios::binary);
}
inline std::ofstream writer(const std::string& path) {
  return std::ofstream(w(path)->c_str(), std::ios::binary);
}
#else
inline const char kSep = '/';
inline const char* kFake = "fake_powershell";
inline const char* kPowerShell = "powershell.exe";
inline const std::vector<const char*> kTempVars{"TMPDIR"};
inline void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
inline void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
inline std::string selfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink writes no terminator and returns -1 on failure, so the length comes from n, and a
  // failure gives an empty string.
  return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}
inline std::string realTemp() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir && *dir ? dir : "/tmp";
}
inline void makeDir(const std::string& path) { ::mkdir(path.c_str(), 0700); }
inline bool exists(const std::string& path) {
  struct stat s;
  // lstat does not follow links, so a dangling symbolic link still exists for this check.
  return ::lstat(path.c_str(), &s) == 0;
}
inline void makeExecutable(const std::string& path) { ::chmod(path.c_str(), 0755); }
// Without O_CLOEXEC the descriptor stays open across exec, which is what makes it inheritable.
inline unsigned long long openInheritable() { return static_cast<unsigned long long>(::open("/dev/null", O_RDONLY)); }
inline void closeInheritable(unsigned long long fd) { ::close(static_cast<int>(fd)); }
// There is no event state to check on a plain descriptor, so the answer is fixed.
inline bool untouched(unsigned long long) { return true; }
inline std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}
inline std::ifstream reader(const std::string& path) { return std::ifstream(path, std::ios::binary); }
inline std::ofstream writer(const std::string& path) { return std::ofstream(path, std::ios::binary); }
#endif

inline std::string path(std::string a, const std::string& b) {
  // The copy of a gets a separator only when it lacks one: "/tmp" and "/tmp/" with "x" both give
  // "/tmp/x". An empty a gives b alone, so the result stays relative.
  if (!a.empty() && a.back() != kSep) a += kSep;
  return a + b;
}

inline std::string slurp(const std::string& file) {
  // A file that cannot be opened reads as an empty string.
  auto in = reader(file);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed on return. Existing content is replaced.
inline void spill(const std::string& file, const std::string& bytes) { writer(file) << bytes; }

inline std::string unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "4142" becomes "AB". Testing i + 1 drops an odd last digit and
  // avoids the unsigned wrap that size() - 1 would have on empty input.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The "PREFIX:HEX" lines of the fake PowerShell's report, decoded.
inline std::vector<std::string> reported(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // getline removes only the newline, so a report with Windows line ends still carries the
    // carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Searching at position 0 only, with the colon included, keeps a longer name from matching:
    // prefix "ARG" takes "ARG:4142" as "AB" but skips "ARGS:4142". A bare "ARG:" yields an empty
    // string, so empty values are still counted.
    if (line.rfind(prefix + ":", 0) == 0) out.push_back(unhex(line.substr(prefix.size() + 1)));
  }
  return out;
}

}  // namespace tw::testing

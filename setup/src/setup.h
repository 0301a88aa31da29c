// Setup's portable logic: the flow, the install worker and the progress loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace tw {

inline constexpr const char* kCaption = "TuftWillow Flasher Setup";

// Message-box flags and the button that counts as consent (values as Windows defines them;
// spelled apart from the windows.h macros).
inline constexpr unsigned kYesNo = 0x04;
inline constexpr unsigned kIconError = 0x10;
inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconWarning = 0x30;
inline constexpr unsigned kSetForeground = 0x10000;
inline constexpr int kIdYes = 6;

// What setup carries: the installation script, the application archive and its version.
struct Resources {
  std::string_view script;
  std::string_view payload;
  std::string_view version;
};

// The embedded resources of this executable (generated at build time).
const Resources& embedded();

// The install worker's outcome.
struct result {
  std::string log;  // full path of install.log; empty when staging failed before it was open
  Status err;
};

// Room for one result; the worker puts exactly one, the interface thread takes it.
class Queue {
 public:
  void put(result r);
  std::optional<result> tryTake();
  result take();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<result> slot_;
};

// Text helpers.
std::string join(Platform& p, std::string_view a, std::string_view b);
// A path that names the same place from any working folder: a drive and its root, a network
// share, or on a system whose separator is '/' anything from the root.
bool fullPath(Platform& p, std::string_view path);
std::string describe(const Error& err);  // the text shown for an error
std::string quote(std::string_view arg);  // one argument, by the Windows command-line rules
std::string commandLine(const std::string& program, const std::vector<std::string>& args);
// `inherited` in its order with `name=value` appended last; of names equal without regard
// to case only the last entry is kept.
std::vector<std::string> environment(const std::vector<std::string>& inherited,
                                     std::string_view name, std::string_view value);
int centre(int screen, int size);  // floor((screen - size) / 2)

// The flow and its parts.
int box(Platform& p, const std::string& text, unsigned flags);
std::string appRoot(Platform& p);
std::string psPath(Platform& p);
result install(Platform& p, const Resources& resources);
result progress(Platform& p, Queue& queue);
int run(Platform& p, const Resources& resources);  // setup's whole run; always 0

}  // namespace tw

// A platform that records what setup does and answers as the test says.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace tw::testing {

struct Dialog {
  std::string text;
  unsigned flags;
  bool operator==(const Dialog& o) const { return text == o.text && flags == o.flags; }
};

// The arguments of one successful createWindow call, with the class and text copied into strings
// so that they outlive the call.
struct CreatedWindow {
  unsigned long exStyle;
  std::string cls;
  std::string text;  // "(null)" for none
  unsigned long style;
  int x, y, width, height;
  Window parent;
};

// Runs setup's logic without touching the real system: each override records its call, returns a
// value prepared by the test, or both. The interface thread and the worker may call in at the same
// time, so the event list, the pump count and the dialog records change under mutex_. Window
// records, sent messages, launches and random draws change without it, so each of those must stay
// on one thread at a time.
class FakePlatform : public Platform {
 public:
  // What the test sets up.
  std::map<std::string, std::string> vars{{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                                          {"SystemRoot", "C:\\Windows"}};
  std::deque<int> answers;  // button per box; none left: IDNO (7) for prompts, IDOK (1) otherwise
  Exit exit;                // what the script run returns
  // An entry is not used up, so the path fails on every call. To test a staging folder that
  // already exists, queue a different number in draws as well; otherwise install() would try the
  // same name forever.
  std::map<std::string, Error> failures;  // makeDir, writeFile or openLog of this path fails
  std::deque<std::uint32_t> draws;        // random numbers to hand out; none left: 42
  std::string systemFolder = "C:\\WINDOWS";  // what the system reports as its folder
  Status launchError;
  bool noTemp = false;      // the system reports no temporary folder
  bool windows = false;     // createWindow succeeds
  int width = 1920, height = 1080;
  // Leave this at 0 when windows is false: progress() then blocks in take() without pumping, and
  // run() would wait forever.
  int pumpsUntilResult = 0;  // with a window: pumps to wait for before the worker may finish

  // What setup did, in order: "dpi", "box", "mkdir PATH 0700", "write PATH 0600",
  // "log PATH 0666", "run", "close", "remove PATH", "window", "destroy", ...
  std::vector<std::string> events;
  std::vector<Dialog> dialogs;
  std::vector<std::string> captions;
  std::vector<Process> launched;
  std::vector<Process> ran;
  std::vector<CreatedWindow> created;
  std::vector<std::string> sent;  // "HANDLE MSG WPARAM LPARAM"
  int pumps = 0;

  // Takes the mutex itself, so a caller must not already hold it; std::mutex cannot be locked
  // twice by one thread.
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(event);
  }

  void dpiAware() override { record("dpi"); }
  std::optional<std::string> env(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // Separate from vars, so a test sees a short, fixed list: the script's process gets this PATH
  // entry followed by TW_SETUP_PAYLOAD.
  std::vector<std::string> environment() override { return {"PATH=C:\\Windows"}; }
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    record("box");
    std::lock_guard<std::mutex> lock(mutex_);
    dialogs.push_back({text, flags});
    captions.push_back(caption);
    // The low four bits select the buttons: flags 0x24 leave 4, a yes/no prompt, and give 7, which
    // is not kIdYes. Flags 0x10 leave 0 and give 1.
    if (answers.empty()) return (flags & 0xF) == 0x04 ? 7 : 1;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Status launch(const Process& process) override {
    record("launch");
    launched.push_back(process);
    return launchError;
  }

  // A backslash on every host, so path code follows its Windows branch even when the tests run
  // elsewhere.
  char separator() override { return '\\'; }
  std::string windowsFolder() override { return systemFolder; }
  Status tempDir(std::string& dir) override {
    if (noTemp) return Error{Error::Kind::other, 0, "create folder in the temporary folder: none"};
    // The trailing backslash also checks that join() does not add a second one.
    dir = "C:\\Temp\\";
    return std::nullopt;
  }
  std::uint32_t random() override {
    if (draws.empty()) return 42;
    const std::uint32_t next = draws.front();
    draws.pop_front();
    return next;
  }
  Status makeDir(const std::string& path, unsigned mode) override {
    return step("mkdir", path, mode);
  }
  // The contents are dropped; only the path and mode can be checked afterwards.
  Status writeFile(const std::string& path, std::string_view, unsigned mode) override {
    return step("write", path, mode);
  }
  Status openLog(const std::string& path, unsigned mode, Handle& log) override {
    log = 3;
    return step("log", path, mode);
  }
  void close(Handle) override { record("close"); }
  void removeTree(const std::string& path) override { record("remove " + path); }
  Exit run(const Process& process, Handle) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Holds the worker back until the interface thread has pumped often enough, which proves
      // that the loop runs during an install. Waiting releases the mutex, so pump() can raise the
      // count.
      pumped_.wait(lock, [this] { return pumps >= pumpsUntilResult; });
      ran.push_back(process);
    }
    record("run");
    return exit;
  }

  void initCommonControls() override { record("init"); }
  int metric(int index) override { return index == 0 ? width : index == 1 ? height : -1; }
  Window createWindow(unsigned long exStyle, const char* cls, const char* text,
                      unsigned long style, int x, int y, int w, int h, Window parent) override {
    record("window");
    // The attempt is already recorded as an event, but a refused window leaves no entry in
    // created.
    if (!windows) return nullptr;
    created.push_back({exStyle, cls, text ? text : "(null)", style, x, y, w, h, parent});
    // Handles follow the order of creation and are never null: the first window is 0x100, the
    // second 0x200. In sent they appear in decimal, as 256 and 512.
    return reinterpret_cast<Window>(static_cast<std::uintptr_t>(created.size()) * 0x100);
  }
  void* stockObject(int index) override {
    // A distinct made-up value for each index: 17 gives 0xF011, which appears in sent as 61457.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xF000 + index));
  }
  void send(Window window, unsigned message, std::uintptr_t wparam,
            std::intptr_t lparam) override {
    sent.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(window)) + " " +
                   std::to_string(message) + " " + std::to_string(wparam) + " " +
                   std::to_string(lparam));
  }
  void show(Window, int how) override { record("show " + std::to_string(how)); }
  void update(Window) override { record("update"); }
  void destroy(Window window) override {
    record("destroy " + std::to_string(reinterpret_cast<std::uintptr_t>(window)));
  }
  void pump() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pumps;
    }
    // Wakes run() so that it checks the new count; the lock is released first so that it can
    // proceed at once.
    pumped_.notify_all();
  }
  void sleep(unsigned milliseconds) override {
    record("sleep " + std::to_string(milliseconds));
    // Really sleeps, which gives the worker thread time to finish. The number of sleep events
    // therefore varies between runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  Status step(const std::string& verb, const std::string& path, unsigned mode) {
    char bits[8];
    // Modes are written in octal with at least four digits, so 0700 is recorded as "0700".
    std::snprintf(bits, sizeof bits, "%04o", mode);
    // Recorded before the lookup, so failed steps appear in events too.
    record(verb + " " + path + " " + bits);
    const auto it = failures.find(path);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mutex_;
  std::condition_variable pumped_;
};

}  // namespace tw::testing

#include "setup.h"

namespace tw {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Removes the staging folder on every way out of install.
struct Staging {
  Platform& p;
  std::string dir;
  ~Staging() { p.removeTree(dir); }
};

// Closes the log before the staging folder goes (declared after Staging).
struct OpenLog {
  Platform& p;
  Handle handle;
  ~OpenLog() { p.close(handle); }
};

// Creates `path` with every missing parent; an existing folder is fine.
Status makeDirs(Platform& p, const std::string& path, unsigned mode) {
  Status err = p.makeDir(path, mode);
  if (err && err->kind == Error::Kind::missing) {
    const auto cut = path.find_last_of(std::string("/") + p.separator());
    if (cut == std::string::npos || cut == 0) return err;
    if (Status parent = makeDirs(p, path.substr(0, cut), mode)) return parent;
    err = p.makeDir(path, mode);
  }
  if (err && err->kind == Error::Kind::exists) return std::nullopt;
  return err;
}

}  // namespace

void Queue::put(result r) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_ = std::move(r);
  }
  ready_.notify_one();
}

std::optional<result> Queue::tryTake() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<result> r = std::move(slot_);
  slot_.reset();
  return r;
}

result Queue::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return slot_.has_value(); });
  result r = std::move(*slot_);
  slot_.reset();
  return r;
}

std::string psPath(Platform& p) {
  // Windows sets SystemRoot in every process; unset or not a full path it would name a folder
  // below the working folder, so the system is asked for its folder then.
  std::string path = p.env("SystemRoot").value_or("");
  if (!fullPath(p, path)) path = p.windowsFolder();
  for (const char* part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"})
    path = join(p, path, part);
  return path;
}

result install(Platform& p, const Resources& resources) {
  std::string temp;
  if (Status err = p.tempDir(temp)) return {"", err};
  std::string dir;
  for (;;) {
    dir = join(p, temp, "TuftWillow-Flasher-Setup-" + std::to_string(p.random()));
    const Status err = p.makeDir(dir, 0700);
    if (!err) break;
    if (err->kind != Error::Kind::exists) return {"", err};
  }
  const Staging staging{p, dir};

  const std::string archive = join(p, dir, "payload.zip");
  if (Status err = p.writeFile(archive, resources.payload, 0600)) return {"", err};
  const std::string script = join(p, dir, "install.ps1");
  std::string bytes(kBom);
  bytes += resources.script;
  if (Status err = p.writeFile(script, bytes, 0600)) return {"", err};

  std::string logDir = join(p, join(p, p.env("LOCALAPPDATA").value_or(""), "TuftWillow"),
                            "Flasher Setup");
  if (Status err = makeDirs(p, logDir, 0700)) return {"", err};
  const std::string logPath = join(p, logDir, "install.log");
  Handle handle = 0;
  if (Status err = p.openLog(logPath, 0666, handle)) return {"", err};
  const OpenLog log{p, handle};

  const Process ps{psPath(p),
                   {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                    "-File", script},
                   "",
                   environment(p.environment(), "TW_SETUP_PAYLOAD", archive)};
  const Exit exit = p.run(ps, handle);
  if (exit.err) return {logPath, exit.err};
  if (exit.code != 0) return {logPath, Error{Error::Kind::exit, exit.code, ""}};
  return {logPath, std::nullopt};
}

}  // namespace tw

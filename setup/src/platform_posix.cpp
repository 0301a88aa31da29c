// POSIX layer: the same flow on Linux, with terminal prompts and no progress window.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"

extern char** environ;

namespace tw {

namespace {

// Takes the error number as a parameter, so a caller can save errno before a cleanup call
// overwrites it. EEXIST and ENOENT get their own kinds so that callers can tell a taken path from
// a missing parent.
Error failure(const std::string& operation, const std::string& path, int code) {
  Error err;
  err.kind = code == EEXIST ? Error::Kind::exists
             : code == ENOENT ? Error::Kind::missing
                              : Error::Kind::other;
  err.what = operation + " " + path + ": " + std::strerror(code);
  return err;
}

// The array ends with the null pointer that posix_spawn needs. It borrows the strings' storage, so
// `strings` must stay alive and unchanged while the array is in use.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns `process` with the given standard descriptors and nothing else open.
Status spawn(const Process& process, int in, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The duplicates on 0 to 2 stay open in the new
  // program, although the originals are close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Has to follow the duplications: run earlier, it would close the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!process.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, process.dir.c_str());

  std::vector<std::string> argv{process.program};
  argv.insert(argv.end(), process.args.begin(), process.args.end());
  auto args = pointers(argv);
  // An absent environment passes on setup's own below, while a present but empty list starts the
  // program with no variables at all.
  std::vector<std::string> env = process.env.value_or(std::vector<std::string>{});
  auto envp = pointers(env);
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int code = posix_spawn(&pid, process.program.c_str(), &actions, nullptr, args.data(),
                               process.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return failure("start", process.program, code);
  return std::nullopt;
}

class Posix final : public Platform {
 public:
  void dpiAware() override {}

  std::string windowsFolder() override { return ""; }

  std::optional<std::string> env(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
  }

  // A terminal prompt: the text, then Yes/No where the box asks.
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    std::printf("[%s]\n%s\n", caption.c_str(), text.c_str());
    // The low four bits select the buttons and 0x04 is Yes/No. Icon and foreground flags lie above
    // them and are masked off.
    if ((flags & 0xF) != 0x04) {
      std::fflush(stdout);
      return 1;  // IDOK
    }
    std::printf("Yes/No? ");
    std::fflush(stdout);
    char answer[64] = {};
    // End of input counts as No, so a run without a terminal or piped answer declines.
    if (!std::fgets(answer, sizeof answer, stdin)) return 7;  // IDNO
    // The first character decides: "yes" and "Y" accept, an empty line or a leading blank
    // declines.
    return answer[0] == 'y' || answer[0] == 'Y' ? 6 : 7;
  }

  Status launch(const Process& process) override {
    // Opened for reading and writing because one descriptor serves as input, output and error.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return failure("open", "/dev/null", errno);
    pid_t pid = 0;
    Status err = spawn(process, null, null, null, pid);
    ::close(null);
    return err;
  }

  char separator() override { return '/'; }

  Status tempDir(std::string& dir) override {
    const char* set = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    dir = set && *set ? set : "/tmp";
    return std::nullopt;
  }

  std::uint32_t random() override {
    std::uint32_t value = 0;
    // A call interrupted by a signal returns -1, which also differs from the size, so it is
    // repeated until all four bytes are filled.
    while (getrandom(&value, sizeof value, 0) != sizeof value) {
    }
    return value;
  }

  Status makeDir(const std::string& path, unsigned mode) override {
    // mkdir refuses an existing path, which becomes Kind::exists. The umask can still take bits
    // away from `mode`.
    if (mkdir(path.c_str(), mode) != 0) return failure("create folder", path, errno);
    return std::nullopt;
  }

  Status writeFile(const std::string& path, std::string_view bytes, unsigned mode) override {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failure("create", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take less than it was offered: of 10 bytes it might take 6, and the next round
      // offers the remaining 4.
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may change errno.
        const int code = errno;
        ::close(fd);
        return failure("write", path, code);
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing, so this result counts as well.
    if (::close(fd) != 0) return failure("write", path, errno);
    return std::nullopt;
  }

  Status openLog(const std::string& path, unsigned mode, Handle& log) override {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failure("open", path, errno);
    log = fd;
    return std::nullopt;
  }

  void close(Handle file) override { ::close(static_cast<int>(file)); }

  void removeTree(const std::string& path) override {
    // Depth first, without following links: a link inside goes, its target stays.
    nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, FTW*) {
          ::remove(name);
          // Zero keeps the walk going even when an entry could not be removed.
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  Exit run(const Process& process, Handle log) override {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return {0, failure("open", "/dev/null", errno)};
    const int fd = static_cast<int>(log);
    pid_t pid = 0;
    // Output and errors share one open file and therefore one position, so neither overwrites the
    // other in the log.
    Status err = spawn(process, null, fd, fd, pid);
    ::close(null);
    if (err) return {0, err};
    int status = 0;
    // A signal handled by setup can interrupt the wait; the child is still running then, so the
    // wait starts again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal counts as the shell reports it: 128 plus the signal number.
    if (WIFSIGNALED(status)) return {static_cast<std::uint32_t>(128 + WTERMSIG(status)), {}};
    // A normal exit carries just the low eight bits of the code, so exit(256) arrives here as 0.
    return {static_cast<std::uint32_t>(WEXITSTATUS(status)), {}};
  }

  void initCommonControls() override {}
  int metric(int) override { return 0; }
  Window createWindow(unsigned long, const char*, const char*, unsigned long, int, int, int, int,
                      Window) override {
    return nullptr;  // no progress window here: setup waits for the result instead
  }
  void* stockObject(int) override { return nullptr; }
  void send(Window, unsigned, std::uintptr_t, std::intptr_t) override {}
  void show(Window, int) override {}
  void update(Window) override {}
  void destroy(Window) override {}
  void pump() override {}
  void sleep(unsigned milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

Platform& system() {
  // Built on the first call and shared by all later ones; the language makes this first
  // construction thread-safe.
  static Posix platform;
  return platform;
}

}  // namespace tw

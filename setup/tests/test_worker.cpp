// The install worker for real: staging, log, PowerShell's arguments and environment, clean-up.
// PowerShell is the fake program from fake_powershell.cpp, placed under a temporary SystemRoot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "os_support.h"
#include "setup.h"

namespace tw {
namespace {

using namespace tw::testing;

// Fixture that redirects the temporary, application data and system folders into a fresh tree
// under a random root, so a run of the worker touches nothing else. It changes the environment of
// the test process itself, so tests sharing a process must not overlap.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first setEnv and in kChanged order, because TearDown pairs the two by
    // index.
    for (const char* var : kChanged) saved.push_back(system().env(var));
    root = path(realTemp(), "tw worker " + std::to_string(system().random()));
    temp = path(root, "temp with blanks");
    appData = path(root, "app data");
    sysRoot = path(root, "sys root");
    copies = path(root, "copies");
    for (const auto& dir : {root, temp, appData, sysRoot, copies}) makeDir(dir);
    std::string ps = sysRoot;
    // The assignment inside the call makes ps one level deeper each turn, so after the loop it
    // names the innermost folder.
    for (const char* part : {"System32", "WindowsPowerShell", "v1.0"}) makeDir(ps = path(ps, part));
    const std::string self = selfPath();
    powershell = path(ps, kPowerShell);
    spill(powershell, slurp(path(self.substr(0, self.find_last_of(kSep)), kFake)));
    makeExecutable(powershell);
    for (const char* var : kTempVars) setEnv(var, temp);
    setEnv("LOCALAPPDATA", appData);
    setEnv("SystemRoot", sysRoot);
    // Differs from TW_SETUP_PAYLOAD only in case; the worker has to drop it when it adds its own
    // entry.
    setEnv("tw_setup_payload", "stale");
    setEnv("TW_MARK", "a \"quoted\" value");
  }

  // Wine itself needs its SystemRoot and temporary folder back after each test.
  void TearDown() override {
    // An empty optional means the variable was not set before, so it is removed again instead of
    // being left as an empty string.
    for (std::size_t i = 0; i < kChanged.size(); ++i) {
      if (saved[i]) setEnv(kChanged[i], *saved[i]);
      else unsetEnv(kChanged[i]);
    }
    system().removeTree(root);
  }

  // The tw:: qualifier is needed: inside the fixture a plain install would find this member.
  result install(const std::string& script) {
    return tw::install(system(), Resources{script, payload});
  }

  std::string logPath() const { return path(path(path(appData, "TuftWillow"), "Flasher Setup"), "install.log"); }

  // Every variable that SetUp or a test sets must be listed here, or its value leaks into later
  // tests.
  static inline const std::vector<const char*> kChanged{
      "TMPDIR", "TMP", "TEMP", "LOCALAPPDATA", "SystemRoot", "tw_setup_payload", "TW_MARK",
      "TW_FAKE_OUT", "TW_FAKE_HANDLE"};
  std::vector<std::optional<std::string>> saved;
  std::string root, temp, appData, sysRoot, copies, powershell;
  // The explicit length keeps the embedded NUL: 9 bytes up to \x1a plus 14 of text make 23.
  // Without it the string would end after 4 bytes. The CR LF pair and \x1a would expose a file
  // written in text mode on Windows.
  const std::string payload{"PK\x03\x04\0\xff\r\n\x1a payload bytes", 23};
};

TEST_F(Worker, WritesBothFilesAndRunsPowerShellWithTheExactArgumentsAndEnvironment) {
  // The staging folder is gone once install returns, so the script copies both files out for the
  // checks below.
  const std::string script = "copy " + copies + "\nmkdir\nreport\n";
  const std::vector<std::string> before = system().environment();

  const result r = install(script);

  // The streamed message is evaluated only on failure, so the empty optional is not dereferenced
  // when the run succeeds.
  EXPECT_FALSE(r.err) << describe(*r.err);
  EXPECT_EQ(r.log, logPath());
  // The script resource has no byte order mark; the worker must add it, since Windows PowerShell
  // reads a file without one in the ANSI code page.
  EXPECT_EQ(slurp(path(copies, "install.ps1")), "\xEF\xBB\xBF" + script);
  EXPECT_EQ(slurp(path(copies, "payload.zip")), payload);

  const std::string log = slurp(r.log);
  const auto args = reported(log, "arg");
  // The program, six options and the script path make 8. This must be an ASSERT because args[7] is
  // read below.
  ASSERT_EQ(args.size(), 8u) << log;
  EXPECT_EQ(args[0], powershell);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-File"}));
  // Cuts off the file name and one separator; the next check joins them again to prove the cut was
  // right.
  const std::string stage = args[7].substr(0, args[7].size() - std::string("install.ps1").size() - 1);
  EXPECT_EQ(path(stage, "install.ps1"), args[7]);
  const std::string prefix = path(temp, "TuftWillow-Flasher-Setup-");
  ASSERT_EQ(stage.rfind(prefix, 0), 0u) << stage;
  const std::string number = stage.substr(prefix.size());
  // Checked separately because all_of is true for an empty range.
  EXPECT_FALSE(number.empty());
  EXPECT_TRUE(std::all_of(number.begin(), number.end(), ::isdigit)) << number;

  // The block arrives as built: the inherited entries, the payload, the stale spelling gone.
  // Wine sets SystemRoot and SystemDrive anew in every process and moves its own WINE*
  // entries to the end, so there only the entries are compared, not their order.
  const auto withoutWines = [](std::vector<std::string> entries) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::string& e) {
                                   return e.rfind("SystemRoot=", 0) == 0 ||
                                          e.rfind("SystemDrive=", 0) == 0;
                                 }),
                  entries.end());
    return entries;
  };
  const auto env = withoutWines(reported(log, "env"));
  const auto expected =
      withoutWines(environment(before, "TW_SETUP_PAYLOAD", path(stage, "payload.zip")));
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(std::count(env.begin(), env.end(), "tw_setup_payload=stale"), 0);
  EXPECT_NE(std::find(env.begin(), env.end(), "TW_MARK=a \"quoted\" value"), env.end());
  // The two loops check both directions, so neither a lost nor an added entry passes; they do not
  // notice order or repeated entries.
  for (const auto& e : expected)
    EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << "missing " << e;
  for (const auto& e : env)
    EXPECT_NE(std::find(expected.begin(), expected.end(), e), expected.end()) << "extra " << e;
#ifndef _WIN32
  EXPECT_EQ(env, expected);
  EXPECT_EQ(env.back(), "TW_SETUP_PAYLOAD=" + path(stage, "payload.zip"));
#endif
  EXPECT_NE(log.find("stdin:0"), std::string::npos) << "stdin must be the null device";
  EXPECT_TRUE(list(temp).empty());
}

TEST_F(Worker, BothStreamsLandInTheLogInTheOrderWritten) {
  // The middle line goes to the other stream, so a log that lost one stream or grouped them would
  // not match.
  const result r = install("out one\nerr two\nout three\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(slurp(r.log), "one\ntwo\nthree\n");
}

TEST_F(Worker, OnlyTheThreeStandardHandlesAreInherited) {
  // The handle is open and inheritable in this process while the worker runs; the child gets its
  // number through the environment and probes it.
  const unsigned long long leak = openInheritable();
  setEnv("TW_FAKE_HANDLE", std::to_string(leak));
  const result r = install("handle\n");
  EXPECT_TRUE(untouched(leak));
  // Closed ahead of the ASSERT, which would leave the test early and keep the handle open.
  closeInheritable(leak);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(slurp(r.log), "handle:closed\n");
}

TEST_F(Worker, EachRunStartsAFreshLog) {
  // Longer than the second run's output, so a log reopened without truncation would show a
  // leftover tail.
  ASSERT_FALSE(install("out a first run with a longer line\n").err);
  const result r = install("out second\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(slurp(r.log), "second\n");
}

class WorkerExit : public Worker, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(WorkerExit, NonZeroCodeIsAnExitErrorWithTheLogAndNothingLeftBehind) {
  const std::uint32_t code = GetParam();
  const result r = install("mkdir\nout partial work\nexit " + std::to_string(code) + "\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->kind, Error::Kind::exit);
  EXPECT_EQ(r.err->code, code);
  EXPECT_EQ(r.log, logPath());
  EXPECT_EQ(slurp(r.log), "partial work\n");
  EXPECT_TRUE(list(temp).empty()) << "the staging folder, with what the script made, is removed";
}

// Windows keeps all 32 bits of an exit code: 70000 would become 4464 if cut to 16 bits, and
// 0xC0000005 is beyond the signed range. POSIX passes on only 8 bits, hence 255 as the upper end.
INSTANTIATE_TEST_SUITE_P(Codes, WorkerExit,
#ifdef _WIN32
                         ::testing::Values(1u, 2u, 3u, 70000u, 0xC0000005u)
#else
                         ::testing::Values(1u, 2u, 3u, 255u)
#endif
);

// The log is opened before the program is started, so it exists and its path is returned even
// though nothing ran.
TEST_F(Worker, MissingPowerShellIsAStartErrorWithAnEmptyLog) {
  const std::string empty = path(root, "no powershell");
  makeDir(empty);
  setEnv("SystemRoot", empty);
  const result r = install("out never\n");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->kind, Error::Kind::exit);
  EXPECT_NE(r.err->what.find("powershell.exe"), std::string::npos) << r.err->what;
  EXPECT_EQ(r.log, logPath());
  EXPECT_TRUE(exists(r.log));
  EXPECT_EQ(slurp(r.log), "");
  EXPECT_TRUE(list(temp).empty());
}

// Staging comes before the log, so this failure leaves the log path empty and creates no log
// folder.
TEST_F(Worker, UnusableTempFolderFailsBeforeAnythingIsWritten) {
  for (const char* var : kTempVars) setEnv(var, path(root, "missing temp"));
  const result r = install("out never\n");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->what.find("missing temp"), std::string::npos) << r.err->what;
  EXPECT_EQ(r.log, "");
  EXPECT_FALSE(exists(path(root, "missing temp")));
  EXPECT_TRUE(list(appData).empty());
}

TEST_F(Worker, ATemporaryFolderLongerThanMaxPathIsUsedWholeOrRefused) {
  // 324 characters with the separator the system appends: past the classic 261-character buffer.
  std::string longTemp = root;
  while (longTemp.size() < 323) {
    // Adds one separator and at most 60 characters per level. From a root of 100 the lengths run
    // 161, 222, 283, and the last name gets 39 to reach exactly 323.
    longTemp = path(longTemp, std::string(std::min<std::size_t>(323 - longTemp.size() - 1, 60), 't'));
    makeDir(longTemp);
  }
  ASSERT_EQ(longTemp.size(), 323u);
  ASSERT_TRUE(exists(longTemp));
  for (const char* var : kTempVars) setEnv(var, longTemp);
  // A cut or empty temporary path could turn into a relative one, so the current folder is
  // compared before and after.
  const std::vector<std::string> here = list(".");

  const result r = install("report\n");

  // Wine's system reports no temporary folder past MAX_PATH; Windows and Linux report it whole.
  if (r.err) {
    EXPECT_EQ(r.err->what.rfind("create folder ", 0), 0u) << r.err->what;
    EXPECT_EQ(r.log, "");
  } else {
    const auto args = reported(slurp(r.log), "arg");
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[7].rfind(path(longTemp, "TuftWillow-Flasher-Setup-"), 0), 0u) << args[7];
  }
  EXPECT_TRUE(list(longTemp).empty());
  EXPECT_EQ(list("."), here) << "nothing is staged in the current folder";
}

TEST_F(Worker, UnusableLogFolderFailsWithAnEmptyLogPathAndRemovesTheStaging) {
  // A plain file stands where the folder should be, so no log folder can be created below it. By
  // then the staging folder exists and must be removed on this path too.
  const std::string file = path(root, "a file");
  spill(file, "x");
  setEnv("LOCALAPPDATA", file);
  const result r = install("out never\n");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->what.find("a file"), std::string::npos) << r.err->what;
  EXPECT_EQ(r.log, "");
  EXPECT_TRUE(list(temp).empty());
}

TEST_F(Worker, LogFolderIsCreatedWithItsMissingParents) {
  setEnv("LOCALAPPDATA", path(path(appData, "deeper"), "still"));
  const result r = install("out here\n");
  ASSERT_FALSE(r.err) << describe(*r.err);
  EXPECT_EQ(slurp(r.log), "here\n");
}

TEST_F(Worker, LaunchStartsTheProgramInItsFolderWithoutWaiting) {
  // A launched program has no log, so the fake reports to the file named by TW_FAKE_OUT.
  const std::string out = path(root, "launched.txt");
  setEnv("TW_FAKE_OUT", out);
  const std::string dir = path(root, "app root");
  makeDir(dir);
  ASSERT_FALSE(system().launch(Process{powershell, {path(dir, "main.py")}, dir, std::nullopt}));
  // launch returns while the child may still be starting, so the file is polled for at most 200
  // times 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && slurp(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string text = slurp(out);
  EXPECT_EQ(reported(text, "cwd"), std::vector<std::string>{dir});
  EXPECT_EQ(reported(text, "arg"), (std::vector<std::string>{powershell, path(dir, "main.py")}));
}

TEST_F(Worker, LaunchOfAMissingProgramReportsTheStartError) {
  const std::string missing = path(path(root, "nowhere"), "pythonw.exe");
  // The working folder exists, which leaves the missing program as the only cause of the error.
  const Status err = system().launch(Process{missing, {"main.py"}, root, std::nullopt});
  ASSERT_TRUE(err);
  EXPECT_NE(err->what.find(missing), std::string::npos) << err->what;
}

}  // namespace
}  // namespace tw

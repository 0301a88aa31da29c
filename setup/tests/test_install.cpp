// The install worker's steps against a recording platform: their order, permission bits, the
// log path returned and the clean-up on every way out.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "setup.h"

namespace tw {
namespace {

using testing::FakePlatform;

// The number at the end is the one drawn for the folder; tests that draw several numbers must end
// on 42 for this path to hold.
const std::string kStage = "C:\\Temp\\TuftWillow-Flasher-Setup-42";
const std::string kArchive = kStage + "\\payload.zip";
const std::string kScript = kStage + "\\install.ps1";
const std::string kLogDir = "C:\\Users\\u\\AppData\\Local\\TuftWillow\\Flasher Setup";
const std::string kLog = kLogDir + "\\install.log";

// The events of a full run in order, with permission bits in octal. Row::done counts into this
// list, so inserting or moving a step means adjusting the table below as well.
const std::vector<std::string> kSteps{
    "mkdir " + kStage + " 0700",  "write " + kArchive + " 0600", "write " + kScript + " 0600",
    "mkdir " + kLogDir + " 0700", "log " + kLog + " 0666",      "run"};

struct Row {
  const char* name;
  std::string failingPath;  // empty: no file step fails
  Exit exit;
  std::size_t done;         // steps of kSteps taken, the failing one included
  bool logPath;             // the log path is returned (and the log closed)
  std::optional<std::string> shown;  // the error's text; none: no error
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class InstallSteps : public ::testing::TestWithParam<Row> {};

TEST_P(InstallSteps, CloseTheLogThenRemoveTheStagingOnEveryWayOut) {
  const Row& row = GetParam();
  FakePlatform p;
  // The error text has no path in it, so the table can expect the same "denied" whichever step
  // fails.
  if (!row.failingPath.empty()) p.failures[row.failingPath] = Error{Error::Kind::other, 0, "denied"};
  p.exit = row.exit;

  const result r = install(p, Resources{"exit 0\n", "PK"});

  // The failing step is itself recorded, so it belongs to the expected prefix. For the archive
  // row, done is 2: the mkdir, the write of the archive, and then only the clean-up.
  std::vector<std::string> expected(kSteps.begin(), kSteps.begin() + row.done);
  // The log is closed only if it was opened, and that comes before the staging folder is removed.
  if (row.logPath) expected.push_back("close");
  // With done at 1 the staging folder itself could not be created, so there is nothing to remove.
  if (row.done > 1) expected.push_back("remove " + kStage);
  EXPECT_EQ(p.events, expected);
  // When opening the log fails, the returned path is empty although the folder exists, so no
  // caller points the user to a log that was not opened.
  EXPECT_EQ(r.log, row.logPath ? kLog : "");
  // Comparing optionals keeps "no error" distinct from an error with an empty text.
  EXPECT_EQ(r.err ? std::optional<std::string>(describe(*r.err)) : std::nullopt, row.shown);
}

// The first five rows each fail one step later than the row before. The last three get through all
// six steps and differ in how the script ends: it cannot start, it returns 3, or it returns 0,
// which alone gives no error.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, InstallSteps,
    ::testing::Values(Row{"staging_folder", kStage, {}, 1, false, "denied"},
                      Row{"archive", kArchive, {}, 2, false, "denied"},
                      Row{"script", kScript, {}, 3, false, "denied"},
                      Row{"log_folder", kLogDir, {}, 4, false, "denied"},
                      Row{"log_file", kLog, {}, 5, false, "denied"},
                      Row{"start", "", Exit{0, Error{Error::Kind::other, 0, "start: gone"}}, 6,
                          true, "start: gone"},
                      Row{"exit_code", "", Exit{3, {}}, 6, true, "exit status 3"},
                      Row{"complete", "", Exit{0, {}}, 6, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallStaging, ATakenNameIsNeverReusedAnotherNumberIsDrawn) {
  FakePlatform p;
  // The first two numbers are taken and the third is free. 4294967295 is the largest 32-bit value
  // and must appear in the name as an unsigned decimal, not as -1.
  p.draws = {7, 4294967295u, 42};
  // The kind decides: exists leads to another draw, while the kind other in the staging_folder row
  // above ends the install at the first try.
  const Error taken{Error::Kind::exists, 0, "exists"};
  p.failures["C:\\Temp\\TuftWillow-Flasher-Setup-7"] = taken;
  p.failures["C:\\Temp\\TuftWillow-Flasher-Setup-4294967295"] = taken;

  const result r = install(p, Resources{"exit 0\n", "PK"});

  EXPECT_FALSE(r.err);
  // Guards the range of four events taken below.
  ASSERT_GE(p.events.size(), 4u);
  const std::vector<std::string> first(p.events.begin(), p.events.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{"mkdir C:\\Temp\\TuftWillow-Flasher-Setup-7 0700",
                                             "mkdir C:\\Temp\\TuftWillow-Flasher-Setup-4294967295 0700",
                                             "mkdir " + kStage + " 0700",
                                             "write " + kArchive + " 0600"}));
  // The folders ending in 7 and 4294967295 belong to someone else, so the clean-up must name the
  // 42 folder.
  EXPECT_EQ(p.events.back(), "remove " + kStage) << "only this run's folder goes";
}

TEST(InstallStaging, NoTemporaryFolderFailsBeforeAnyStep) {
  FakePlatform p;
  p.noTemp = true;

  const result r = install(p, Resources{"exit 0\n", "PK"});

  ASSERT_TRUE(r.err);
  EXPECT_EQ(describe(*r.err), "create folder in the temporary folder: none");
  EXPECT_EQ(r.log, "");
  // Not even an attempt at mkdir is recorded, and no removal follows.
  EXPECT_EQ(p.events, std::vector<std::string>{});
}

// SystemRoot as the script's PowerShell is found from it; the system's folder when it is unset
// or names no full path.
struct RootRow {
  const char* name;
  std::optional<std::string> systemRoot;
  std::string program;
};

void PrintTo(const RootRow& r, std::ostream* os) { *os << r.name; }

class PowerShellPath : public ::testing::TestWithParam<RootRow> {};

TEST_P(PowerShellPath, ComesFromAFullSystemRootOrFromTheSystem) {
  const RootRow& row = GetParam();
  FakePlatform p;
  // The unset row needs the variable erased, as an empty value is a row of its own.
  if (row.systemRoot) p.vars["SystemRoot"] = *row.systemRoot; else p.vars.erase("SystemRoot");

  install(p, Resources{"exit 0\n", "PK"});

  // The script must have been started exactly once before ran[0] can be read.
  ASSERT_EQ(p.ran.size(), 1u);
  EXPECT_EQ(p.ran[0].program, row.program + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// Only a drive with a backslash or a share counts as a full path. "C:Windows" depends on the
// current directory of that drive and "\Windows" on the current drive, so both fall back to the
// system's folder, as do the unset, empty and relative values.
INSTANTIATE_TEST_SUITE_P(
    Roots, PowerShellPath,
    ::testing::Values(RootRow{"drive", "D:\\Win", "D:\\Win"},
                      RootRow{"share", "\\\\srv\\win", "\\\\srv\\win"},
                      RootRow{"unset", std::nullopt, "C:\\WINDOWS"},
                      RootRow{"empty", "", "C:\\WINDOWS"},
                      RootRow{"relative", "Windows", "C:\\WINDOWS"},
                      RootRow{"drive_relative", "C:Windows", "C:\\WINDOWS"},
                      RootRow{"root_of_the_drive", "\\Windows", "C:\\WINDOWS"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw

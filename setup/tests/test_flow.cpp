// The setup flow against a recording platform: dialogs, their order and flags, and the launch.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.h"
#include "setup.h"

namespace tw {
namespace {

using testing::Dialog;
using testing::FakePlatform;

// The third value reappears in the text of kConfirm, so the two must change together.
const Resources kResources{"exit 0\n", "PK", "9.8.7"};
const std::string kLog = "C:\\Users\\u\\AppData\\Local\\TuftWillow\\Flasher Setup\\install.log";
const std::string kRoot = "C:\\Users\\u\\AppData\\Local\\Programs\\TuftWillow Flasher";
const Dialog kConfirm{
    "Install TuftWillow Flasher 9.8.7 for your Windows account?\n\nProgramming tools and board "
    "packages will be downloaded. Internet access and several GB of disk space are required.",
    0x10024};
const Dialog kOpenComplete{"Installation complete. Open TuftWillow Flasher now?", 0x10024};
const Dialog kOpenPartial{"Open TuftWillow Flasher now?", 0x10024};
const Dialog kPartialWarning{
    "Flasher was installed, but some components could not be installed. See the installation "
    "log:\n" + kLog, 0x10030};

// With an empty log the text still ends in the "Installation log:" heading and a line break, which
// the staging_failed row relies on.
Dialog failed(const std::string& reason, const std::string& log) {
  return {"Installation could not be completed.\n\n" + reason + "\n\nInstallation log:\n" + log,
          0x10010};
}

Error startError() { return Error{Error::Kind::other, 0, "start C:\\x\\powershell.exe: not found"}; }

struct Outcome {
  const char* name;
  Exit exit;
  // Empty when the staging folder can be created; otherwise the error its creation gives.
  Status staging;
  std::vector<Dialog> dialogs;  // after the confirmation, everything answered Yes
  bool launches;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class FlowOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(FlowOutcome, ShowsTheDialogsInOrderAndLaunchesOnlyAfterSuccess) {
  const Outcome& c = GetParam();
  FakePlatform p;
  p.exit = c.exit;
  // The failure is keyed by path, so this must spell exactly the folder setup tries to create,
  // with the drawn number 42.
  if (c.staging) p.failures["C:\\Temp\\TuftWillow-Flasher-Setup-42"] = *c.staging;
  // Three answers cover the longest row, partial: confirmation, warning, launch prompt. Shorter
  // rows leave some unused.
  p.answers = {6, 6, 6};

  // The result is 0 for the failing rows too; failures reach the user through dialogs, not through
  // the exit code.
  EXPECT_EQ(run(p, kResources), 0);

  std::vector<Dialog> expected{kConfirm};
  expected.insert(expected.end(), c.dialogs.begin(), c.dialogs.end());
  EXPECT_EQ(p.dialogs, expected);
  for (const auto& caption : p.captions) EXPECT_EQ(caption, "TuftWillow Flasher Setup");
  // A fatal check, because the lines below index launched[0].
  ASSERT_EQ(p.launched.size(), c.launches ? 1u : 0u);
  if (c.launches) {
    EXPECT_EQ(p.launched[0].program, kRoot + "\\.venv\\Scripts\\pythonw.exe");
    EXPECT_EQ(p.launched[0].args, std::vector<std::string>{kRoot + "\\main.py"});
    EXPECT_EQ(p.launched[0].dir, kRoot);
    // No environment is given for the launch, unlike an empty one.
    EXPECT_FALSE(p.launched[0].env.has_value());
  }
}

// Exit code 0 is complete and 2 is partial; both offer the launch. Other codes fail with the code
// in the text, 3 as "exit status 3" and 0xC000013A in hexadecimal. A start error wins over the
// code 0 beside it, and a staging failure ends before there is a log, hence its empty log path.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlowOutcome,
    ::testing::Values(
        Outcome{"complete", Exit{0, {}}, {}, {kOpenComplete}, true},
        Outcome{"partial", Exit{2, {}}, {}, {kPartialWarning, kOpenPartial}, true},
        Outcome{"script_failed", Exit{1, {}}, {}, {failed("exit status 1", kLog)}, false},
        Outcome{"other_code", Exit{3, {}}, {}, {failed("exit status 3", kLog)}, false},
        Outcome{"killed", Exit{0xC000013A, {}}, {}, {failed("exit status 0xc000013a", kLog)}, false},
        Outcome{"start_error", Exit{0, startError()}, {},
                {failed("start C:\\x\\powershell.exe: not found", kLog)}, false},
        Outcome{"staging_failed", Exit{0, {}},
                Error{Error::Kind::other, 0, "create folder C:\\Temp\\T: denied"},
                {failed("create folder C:\\Temp\\T: denied", "")}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct AppData {
  const char* name;
  // No value means the variable is unset; an empty string means it is set but blank. Both must end
  // the same way.
  std::optional<std::string> value;
};

void PrintTo(const AppData& a, std::ostream* os) { *os << a.name; }

class FlowAppData : public ::testing::TestWithParam<AppData> {};

TEST_P(FlowAppData, MissingFolderShowsOnlyTheErrorAndWritesNothing) {
  FakePlatform p;
  // Erasing is needed for the unset row, since assigning an empty string would leave the variable
  // present.
  if (GetParam().value) p.vars["LOCALAPPDATA"] = *GetParam().value;
  else p.vars.erase("LOCALAPPDATA");

  EXPECT_EQ(run(p, kResources), 0);

  // The confirmation is not in the list, so the folder must be checked before the user is asked
  // anything.
  const std::vector<Dialog> only{{"Windows application data directory is unavailable.", 0x10010}};
  EXPECT_EQ(p.dialogs, only);
  EXPECT_EQ(std::count(p.events.begin(), p.events.end(), "run"), 0);
  // The mkdir events carry a path and a mode after the word, so they are matched by prefix rather
  // than by equality.
  EXPECT_TRUE(std::none_of(p.events.begin(), p.events.end(),
                           [](const std::string& e) { return e.rfind("mkdir", 0) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Values, FlowAppData,
                         ::testing::Values(AppData{"unset", std::nullopt}, AppData{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, DpiAwarenessComesFirst) {
  FakePlatform p;
  run(p, kResources);
  // Calling front() on an empty vector is undefined, so this check has to be fatal.
  ASSERT_FALSE(p.events.empty());
  EXPECT_EQ(p.events.front(), "dpi");
}

TEST(Flow, NoAtConfirmationEndsBeforeAnythingIsWritten) {
  FakePlatform p;
  p.answers = {7};
  EXPECT_EQ(run(p, kResources), 0);
  EXPECT_EQ(p.dialogs, std::vector<Dialog>{kConfirm});
  // The full event list is compared, so a window, a folder or a run after the refused confirmation
  // would fail the test.
  EXPECT_EQ(p.events, (std::vector<std::string>{"dpi", "box"}));
}

TEST(Flow, AnyButtonButYesRefuses) {
  FakePlatform p;
  p.answers = {1};  // IDOK, as a box closed some other way might give
  run(p, kResources);
  // Only 6 counts as Yes: the answer 1 leaves the same two events as the answer 7 does above.
  EXPECT_EQ(p.events, (std::vector<std::string>{"dpi", "box"}));
}

TEST(Flow, NoAtLaunchPromptStartsNothing) {
  // Complete: confirmation, launch prompt. Partial: confirmation, warning, launch prompt.
  for (const auto& [code, answers] : {std::pair<std::uint32_t, std::deque<int>>{0, {6, 7}},
                                      {2, {6, 1, 7}}}) {
    // A new platform for each round keeps answers and recorded launches from carrying over.
    FakePlatform p;
    p.exit.code = code;
    // With code 0 the 7 answers the second box, the launch prompt. With code 2 the 1 dismisses the
    // warning first, so the 7 reaches the prompt as the third.
    p.answers = answers;
    EXPECT_EQ(run(p, kResources), 0);
    EXPECT_TRUE(p.launched.empty()) << "exit code " << code;
  }
}

TEST(Flow, LaunchFailureIsShownAndSetupStillEndsWithZero) {
  FakePlatform p;
  p.answers = {6, 6};
  p.launchError = Error{Error::Kind::other, 0, "start C:\\...\\pythonw.exe: file not found"};
  EXPECT_EQ(run(p, kResources), 0);
  // Confirmation, launch prompt and error make three, and the check must be fatal before
  // dialogs[2] is read.
  ASSERT_EQ(p.dialogs.size(), 3u);
  EXPECT_EQ(p.dialogs[2],
            (Dialog{"Unable to start TuftWillow Flasher: start C:\\...\\pythonw.exe: file not found",
                    0x10010}));
}

TEST(Flow, WindowIsGoneBeforeTheOutcomeDialogAndAfterTheWorkersCleanUp) {
  // These codes cover the three kinds of outcome: complete, failed and partial.
  for (std::uint32_t code : {0u, 1u, 2u}) {
    FakePlatform p;
    p.windows = true;
    p.pumpsUntilResult = 3;
    p.exit.code = code;
    // The 6 confirms. Each later box gets a 7, so the launch prompt, where one appears, is
    // declined and no launch follows.
    p.answers = {6, 7, 7};
    run(p, kResources);
    // Gives the position of the first matching event, or events.size() when there is none, so a
    // missing event sorts after the recorded ones.
    const auto at = [&](const std::string& e) {
      return std::find(p.events.begin(), p.events.end(), e) - p.events.begin();
    };
    // 256 is the fake's window handle, 0x100, in decimal.
    const auto destroy = at("destroy 256");
    // Must be fatal: without a destroy event the checks below would compare against the end of the
    // list.
    ASSERT_LT(destroy, static_cast<long>(p.events.size())) << code;
    EXPECT_LT(at("window"), at("run")) << "the worker may only finish while the window is up";
    // The staging folder has to be gone while the window is still up, so the user sees the outcome
    // only after the clean-up.
    EXPECT_LT(at("remove C:\\Temp\\TuftWillow-Flasher-Setup-42"), destroy);
    // Counting starts at the destroy event, which leaves the confirmation out. Codes 0 and 1 show
    // one box afterwards, the launch prompt or the failure; code 2 shows two, the warning and the
    // prompt.
    EXPECT_EQ(std::count(p.events.begin() + destroy, p.events.end(), "box"), code == 2 ? 2 : 1);
  }
}

}  // namespace
}  // namespace tw
